"""The drive rule, proven on the compiled objects of the program.

For each function of ours, the file-system calls it makes (calls.py) must
either be work handed to the drive gate (a lambda made into the work
argument of a gate function, and the lambdas written inside it), or the
function must be on the allowed list, by name, with its reason.
"""
import os
import re
import subprocess
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import calls
import elf_calls

# What hands work to the gate: a lambda made into one of the std::function
# arguments these take by value runs on the gate's thread.
GATES = {"qv::run_drive_look", "qv::run_drive_looks", "qv::run_drive_look_turns", "qv::look_at_mount",
         "qv::look_at_drive", "qv::run_beside", "qv::(anonymous namespace)::on_notes_drive",
         "qv::(anonymous namespace)::write_on_notes_drive",
         # Wrappers that hand their work argument straight to one of the above.
         "qv::(anonymous namespace)::on_its_drive", "qv::(anonymous namespace)::on_entry_drive"}

# Raw system calls: any of them may name a path, so one written in our code is
# a call; the standard library's inline code makes them only to wait on a futex.
RAW_CALLS = {"syscall"}

REASONS = {
    "data-folder": "touches only the data folder (or only its drive)",
    "gate": "is the drive gate",
    "own-process": "runs in a process of its own",
    "command-line": "runs in a command-line mode before any window",
    "system": "reads only the system's own files",
    "helper": "a file-system helper: its callers are checked where they call it",
    "gate-work": "runs only as work its callers hand to the gate",
}


class Entry:
    def __init__(self, file, function, reason, why, line):
        self.file, self.function, self.reason, self.why, self.line = file, function, reason, why, line
        self.used = False
        self.proven = False  # the objects prove it runs only inside the gate


def read_allowed(path):
    """The allowed list: `file | function | reason | why`, one a line."""
    entries, problems = {}, []
    with open(path, encoding="utf-8") as f:
        for no, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split(" | ")]
            if len(parts) != 4 or parts[2] not in REASONS or not parts[3]:
                problems.append(f"{path}:{no}: expected '<file> | <function> | <{'|'.join(REASONS)}> | <why>'")
                continue
            if (parts[0], parts[1]) in entries:
                problems.append(f"{path}:{no}: {parts[1]} listed twice")
                continue
            entries[(parts[0], parts[1])] = Entry(parts[0], parts[1], parts[2], parts[3], no)
    return entries, problems


def demangle(names):
    names = sorted(names)
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True,
                         check=True).stdout.split("\n")
    return dict(zip(names, out))


def _read(path):
    fns, _undefined = elf_calls.read_object(path)
    return path, [(fn.name, fn.section_name, fn.offset, fn.code, fn.refs, fn.local, fn.takes) for fn in fns]


def read_objects(objects, jobs):
    if jobs <= 1 or len(objects) < 8:
        return [_read(o) for o in objects]
    with ProcessPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(_read, objects, chunksize=4))


_TOPS = re.compile(r"/((?:qv-core|qv-base|qv-mail|qv-parser|qv-search|app|tools|scripts)/.*)$")


def program_file(file, root=None):
    """A file named by the debug information, relative to the source tree (an
    object from the shared compiler cache names the tree it was built in)."""
    file = os.path.normpath(file)
    if root and file.startswith(root + os.sep):
        return os.path.relpath(file, root)
    m = _TOPS.search(file)
    return m.group(1) if m else file


def source_lines(places, jobs=2):
    """(object, section, offset) -> (file, line) of the code there, from the
    objects' debug information."""
    by_section = {}
    for obj, section, offset in places:
        by_section.setdefault((obj, section), set()).add(offset)

    def ask(item):
        (obj, section), offsets = item
        offsets = sorted(offsets)
        out = subprocess.run(["addr2line", "-e", obj, "-j", section] + [hex(o) for o in offsets],
                             capture_output=True, text=True).stdout.split("\n")
        found = {}
        for off, where in zip(offsets, out):
            where = re.sub(r" \(discriminator \d+\)$", "", where.strip())
            file, _, line = where.rpartition(":")
            found[(obj, section, off)] = (program_file(file) if file else "?", line or "?")
        return found

    answer = {}
    with ThreadPoolExecutor(max_workers=max(jobs, 1)) as pool:
        for found in pool.map(ask, sorted(by_section.items())):
            answer.update(found)
    return answer


def check(objects, allowed_path, root, jobs=2, partial=False, audit=False):
    """The findings, one line each; none when the program keeps the rule.
    `partial`: the objects are a part of the program, so a listed function
    not among them is no finding. `audit`: instead, each function listed as
    the gate's work that the objects do not prove runs only inside the gate,
    with each of its callers from outside it (a call made on the gate's
    thread by a caller of its own, or one to move into the gate)."""
    entries, problems = read_allowed(allowed_path)
    read = read_objects(objects, jobs)

    # A call between two functions of one section needs no relocation: every
    # function must have a section of its own for its calls to be seen.
    for obj, fns in read:
        shared = [name for name, section, _o, code, _r, _l, _t in fns if code and section == ".text"]
        if len(shared) > 1:
            problems.append(f"{obj}: {len(shared)} functions share one section; the test build compiles with "
                            f"-ffunction-sections (scripts/build)")

    # A function of ours is known by its name, or, when its name is local to
    # its object (a static function, one in an unnamed namespace), by its
    # object and name: two files may each have their own of one name.
    library = {}  # mangled name -> refs, for the library functions the objects carry
    ours = {}  # key -> (object, section, refs)
    local = set()  # (object, name) of the local functions of ours
    defined = set()
    for obj, fns in read:
        for name, _section, _offset, code, _refs, is_local, _takes in fns:
            if code and is_local and not calls.is_library_function(name):
                local.add((obj, name))
    for obj, fns in read:
        for name, section, offset, code, refs, is_local, takes in fns:
            defined.add(name)
            if not code:
                continue
            if calls.is_library_function(name):
                library.setdefault(name, [r for r, _ in refs])
                continue
            key = (obj, name) if is_local else name
            if key not in ours:
                ours[key] = (obj, section, refs)

    def key_of(obj, name):
        return (obj, name) if (obj, name) in local else name

    def name_of(key):
        return key[1] if isinstance(key, tuple) else key

    names = set(library) | {name_of(k) for k in ours}
    for _obj, _section, refs in ours.values():
        names.update(r for r, _ in refs)
    for refs in library.values():
        names.update(refs)
    dm = demangle(names)

    helpers = {e.function for e in entries.values() if e.reason == "helper"}

    def sink(obj, name):
        key = key_of(obj, name)
        if key in ours:
            return calls.base_name(dm[name]) in helpers
        return name not in defined and calls.is_sink(name, dm.get(name, name))

    # What a call of a library function stands for: every name it reaches
    # through library functions, stopping at ours.
    reach_memo = {}

    def reach(name):
        if name in reach_memo:
            return reach_memo[name]
        seen, stack = {name}, [name]
        while stack:
            n = stack.pop()
            if n in reach_memo and n != name:
                seen |= reach_memo[n]
                continue
            for r in library.get(n, ()):
                if r not in seen:
                    seen.add(r)
                    stack.append(r)
        reach_memo[name] = seen
        return seen

    # The lambdas handed to the gate.
    closures = {}
    for key in ours:
        c = calls.closure_of(dm[name_of(key)])
        if c:
            closures[c] = key
    gate_work = set()
    for key, (_obj, _section, refs) in ours.items():
        reached = set()
        for r, _ in refs:
            reached |= reach(r)
        kinds = set()
        for r in reached:
            if calls.base_name(dm.get(r, r)) in GATES:
                kinds.update(calls.by_value_functions(calls.function_params(dm.get(r, r))))
        if not kinds:
            continue
        for r in reached:
            conv = calls.conversion_closure(dm.get(r, ""), closures)
            if conv and conv[0] in kinds:
                gate_work.add(conv[1])

    # A lambda handed to the gate and called in place as well runs on the
    # caller's thread too: it is no work of the gate's.
    for key, (obj, _section, refs) in ours.items():
        for r, _ in refs:
            if key_of(obj, r) in ours:
                c = calls.closure_of(dm[r])
                if c in gate_work and calls.closure_of(dm[name_of(key)]) != c:
                    gate_work.discard(c)

    def handed_to_gate(demangled):
        text = demangled
        while True:
            c = calls.closure_of(text)
            if c is None:
                return False
            if c in gate_work:
                return True
            text = calls.lambda_parent(text)
            if text is None:
                return False

    def written_in(demangled):
        """The function whose text holds this one (itself unless a lambda)."""
        while True:
            parent = calls.lambda_parent(demangled)
            if parent is None:
                return demangled
            demangled = parent

    in_gate = {key for key in ours if handed_to_gate(dm[name_of(key)])}
    inside = proven_inside_gate(read, ours, in_gate, key_of, lambda key: calls.base_name(dm[name_of(key)]) in GATES)

    # Each function that makes a call outside the gate, with the place of each.
    makers = []  # (home, in a lambda?, object, section, [(offset, call)], proven inside the gate?)
    for key, (obj, section, refs) in sorted(ours.items(), key=lambda kv: (name_of(kv[0]), str(kv[0]))):
        d = dm[name_of(key)]
        if calls.base_name(d) in GATES:
            continue
        made = []
        for r, off in refs:
            for s in sorted(reach(r)):
                # The standard library's own raw calls are its futex waits.
                if sink(obj, s) and not (s in RAW_CALLS and r != s):
                    made.append((off, r, s))
        if not made or key in in_gate:
            continue
        home = calls.base_name(written_in(d))
        makers.append((home, home != calls.base_name(d), obj, section, made, key in inside))
    # Where each function is written (its first call), and where each call of
    # a function off the list is.
    first = [(obj, section, made[0][0]) for _h, _l, obj, section, made, _p in makers]
    where = source_lines(first, jobs)
    listed = {i for i, (home, _l, obj, section, made, _p) in enumerate(makers)
              if (where[(obj, section, made[0][0])][0], home) in entries}
    where.update(source_lines([(obj, section, off) for i, (_h, _l, obj, section, made, proven)
                               in enumerate(makers) if i not in listed and not proven
                               for off, _r, _s in made[1:]], jobs))

    seen_lines = set()
    for home, in_lambda, obj, section, made, proven in makers:
        # A function is known by the file its first call is written in.
        home_file = where[(obj, section, made[0][0])][0]
        entry = entries.get((home_file, home))
        if proven:
            # Called only from the gate's work: its entry would say less than
            # the objects prove.
            if entry is not None and not in_lambda:
                entry.proven = True
            continue
        if entry is not None:
            entry.used = True
            continue
        for off, r, s in made:
            file, line = where[(obj, section, off)]
            call = calls.base_name(dm.get(s, s)) if key_of(obj, s) in ours else dm.get(s, s)
            if r != s:
                call = f"{dm.get(r, r)}, reaching {call}"
            key = (file, line, home, call)
            if key in seen_lines:
                continue
            seen_lines.add(key)
            who = f"a lambda in {home}" if in_lambda else home
            problems.append(f"{file}:{line}: {who} calls {call} outside the drive gate")
    if not audit:
        return finish(problems, entries, allowed_path, partial)

    # The audit: the callers, from outside the gate, of each function listed
    # as the gate's work (and of the lambdas written in it).
    problems = []
    homes = {}  # key -> (file of its first line, home)
    for key, (obj, section, refs) in ours.items():
        homes[key] = calls.base_name(written_in(dm[name_of(key)]))
    gate_listed = {(e.file, e.function) for e in entries.values() if e.reason == "gate-work" and e.used}
    listed_keys = {}
    candidates = [(key, obj, section) for key, (obj, section, _r) in ours.items()
                  if any(homes[key] == fn for _f, fn in gate_listed)]
    files = source_lines([(obj, section, 0) for _k, obj, section in candidates], jobs)
    for key, obj, section in candidates:
        f = files[(obj, section, 0)][0]
        if (f, homes[key]) in gate_listed:
            listed_keys[key] = (f, homes[key])
    listed_homes = set(listed_keys.values())
    places = []
    for key, (obj, section, refs) in ours.items():
        if key in in_gate or key in inside or key in listed_keys:
            continue
        for r, off in refs:
            for callee in reach(r):
                ck = key_of(obj, callee)
                if ck in listed_keys and ck != key:
                    places.append((obj, section, off, f"{homes[key]} calls {listed_keys[ck][1]}, listed as the "
                                                      f"gate's work, outside the gate"))
    lines = source_lines([p[:3] for p in places], jobs)
    out = {"%s:%s: %s" % (*lines[p[:3]], p[3]) for p in places}
    for f, fn in sorted(gate_listed - {v for v in listed_homes}):
        out.add(f"{f}: {fn}, listed as the gate's work, not found")
    return sorted(out)


def proven_inside_gate(read, ours, in_gate, key_of, is_gate):
    """The functions of ours the objects prove run only inside the gate's
    work: each is called (a call instruction, never an address taken) only by
    such functions or by work handed to the gate, and some chain of such
    calls starts in work handed to the gate. A function whose address is kept
    anywhere (a callback, a table, a library's template) is not proven: where
    that address is called from, the objects do not say."""
    callers = {key: set() for key in ours}
    escapes = set()
    for obj, fns in read:
        for name, _section, _offset, code, refs, is_local, takes in fns:
            referrer = key_of(obj, name) if code else None
            mine = referrer in ours
            for r, _off in refs:
                target = key_of(obj, r)
                if target not in ours or target == referrer:
                    continue
                if not mine or r in takes:
                    escapes.add(target)
                else:
                    callers[target].add(referrer)
    proven = {key for key in ours if key not in in_gate and key not in escapes and callers[key]
              and not is_gate(key)}
    changed = True
    while changed:
        changed = False
        for key in list(proven):
            if any(c not in proven and c not in in_gate for c in callers[key]):
                proven.discard(key)
                changed = True
    # Only what a chain of calls from the gate's work reaches (a cycle of
    # functions calling each other and nothing else proves nothing).
    callees = {}
    for key in proven:
        for c in callers[key]:
            callees.setdefault(c, set()).add(key)
    reached, todo = set(), [k for k in in_gate]
    while todo:
        k = todo.pop()
        for n in callees.get(k, ()):
            if n not in reached:
                reached.add(n)
                todo.append(n)
    return reached


def finish(problems, entries, allowed_path, partial):
    for e in sorted(entries.values(), key=lambda e: e.line):
        if e.proven and not e.used:
            problems.append(f"{os.path.basename(allowed_path)}:{e.line}: {e.function} ({e.file}) is called only "
                            f"from the gate's work, which the check proves; it needs no entry")
        elif not e.used and not partial:
            problems.append(f"{os.path.basename(allowed_path)}:{e.line}: {e.function} ({e.file}) is listed but "
                            f"makes no file-system call there")
    return problems


def program_objects(build, target="app/quarvel",
                    skip=("/drive_guard/interpose.cpp.o", "/qv_sqlite.dir/", "/qv_pdfium.dir/")):
    """The object files of our sources linked into `target`, from the build's
    own graph."""
    objects, seen, todo = [], set(), [target]
    while todo:
        t = todo.pop()
        out = subprocess.run(["ninja", "-C", build, "-t", "query", t], capture_output=True, text=True,
                             check=True).stdout
        inputs = out.split("  outputs:")[0].splitlines()[2:]
        for raw in inputs:
            i = raw.strip().lstrip("|").strip()
            if not i or i in seen:
                continue
            seen.add(i)
            if i.endswith(".o") and not any(s in "/" + i for s in skip):
                objects.append(os.path.join(build, i))
            elif i.endswith(".a") and not os.path.isabs(i):
                todo.append(i)
    return sorted(objects)
