"""Which file-system calls each function of the program makes, and which of
them run outside the drive gate.

A function of ours is any function compiled from the program's sources (a
lambda is a function of its own). Its calls are the symbols its code refers
to; a call into a library function compiled into the same object (a header's
inline function, a template of the standard library) stands for the calls
that function makes in turn, down to the out-of-line functions of the C and
C++ libraries. A call into another function of ours is that function's own
business: it is checked where it is written.
"""
import functools
import re

# Calls of the C library and of the libraries we link that touch a path, read
# a folder, start a program or load a file by name. Calls on an open file
# descriptor are not listed: the descriptor was opened by one of these.
LIBC_SINKS = set("""
open open64 openat openat64 __open_2 __open64_2 __openat_2 __openat64_2 creat creat64
fopen fopen64 freopen freopen64
stat stat64 lstat lstat64 fstatat fstatat64 __xstat __xstat64 __lxstat __lxstat64 __fxstatat __fxstatat64 statx
statvfs statvfs64 statfs statfs64 access faccessat euidaccess eaccess pathconf
opendir readdir readdir64 readdir_r readdir64_r scandir scandir64 scandirat glob glob64 nftw nftw64 ftw ftw64
fts_open fts_read fts_children
chdir chroot rename renameat renameat2 unlink unlinkat remove mkdir mkdirat rmdir
realpath __realpath_chk canonicalize_file_name readlink readlinkat __readlink_chk __readlinkat_chk
getxattr lgetxattr setxattr lsetxattr listxattr llistxattr removexattr lremovexattr
chmod fchmodat lchmod chown lchown fchownat truncate truncate64 utime utimes lutimes futimesat utimensat
link linkat symlink symlinkat mkfifo mkfifoat mknod mknodat mkstemp mkstemp64 mkostemp mkstemps mkdtemp
tmpfile tmpfile64 tempnam tmpnam
inotify_add_watch fanotify_mark name_to_handle_at open_by_handle_at mount umount umount2
execve execv execvp execvpe execl execlp execle posix_spawn posix_spawnp system popen
dlopen dlmopen syscall
sqlite3_open sqlite3_open_v2 sqlite3_open16
zip_open zip_source_file zip_source_file_create
g_mime_stream_file_open g_mime_stream_fs_open
BIO_new_file SSL_CTX_load_verify_locations SSL_CTX_use_certificate_file SSL_CTX_use_PrivateKey_file
FPDF_LoadDocument
""".split())
# Library calls that take a path, by the shape of their names.
LIB_SINK_RE = re.compile(r"^(?:g_file_|g_spawn_|g_key_file_load_from_|g_mkdir|g_mkstemp|g_open$|g_stat$|g_lstat$"
                         r"|g_unlink$|g_remove$|g_rename$|g_chdir$|g_access$|g_dir_open$)"
                         r"|_from_file(?:name)?(?:_|$)|load_from_file")

# The standard library's file-system functions that only look at the text of a
# path (or the process's current folder) and never at a drive.
FS_LEXICAL_RE = re.compile(
    r"^std::filesystem::(?:__cxx11::)?(?:path::|filesystem_error::|_Dir|hash_value|swap\b|absolute\b"
    r"|current_path(?:\[abi:cxx11\])?\((?:std::error_code&)?\)"
    r"|(?:recursive_)?directory_iterator::(?:operator\*|operator->|operator=|~|depth|options|recursion_pending"
    r"|disable_recursion_pending)"
    r"|directory_entry::(?:path|operator)|operator)")
FS_NAMESPACE_RE = re.compile(r"^std::filesystem::")
# The file streams: a constructor that opens, or open().
_CHARS = r"<(?:char|wchar_t)(?:, std::char_traits<(?:char|wchar_t)> )?>"
STREAM_RE = re.compile(r"^std::(?:basic_(?:i|o|)fstream" + _CHARS + r"::(?:basic_(?:i|o|)fstream\((?!\)|std::basic_)"
                       r"|open\()|basic_filebuf" + _CHARS + r"::open\(|__basic_file" + _CHARS + r"::(?:open|sys_open)\()")


def is_sink(mangled, demangled):
    """Whether a call of this undefined (out-of-line) function touches a path."""
    if mangled in LIBC_SINKS or LIB_SINK_RE.search(mangled):
        return True
    if FS_NAMESPACE_RE.match(demangled):
        return not FS_LEXICAL_RE.match(demangled)
    return bool(STREAM_RE.match(demangled))


# Namespaces of the libraries whose inline and template functions the
# program's objects carry: a call into one stands for the calls it makes.
LIBRARY_NAMESPACES = {"std", "__gnu_cxx", "__cxxabiv1", "httplib"}
_STD_ABBREVIATIONS = ("St", "Sa", "Sb", "Ss", "Si", "So", "Sd")


@functools.lru_cache(maxsize=None)
def first_namespace(mangled):
    """The outermost scope a mangled name belongs to ("std", "qv", ...), or
    None for a name of C linkage or in the global namespace."""
    if not mangled.startswith("_Z"):
        return None
    s = mangled[2:]
    while True:
        if s.startswith(("Th", "Tv")):  # a thunk: the name it adjusts for follows the offsets
            s = s[s.index("_", 2) + 1:]
            if s.startswith("n") or s[:1].isdigit():
                continue
            continue
        if s[:2] in ("TV", "TI", "TS", "TT", "TH", "TW", "GV", "GR"):
            s = s[2:]
            continue
        if s[:1] in ("L", "Z"):  # internal linkage; a local entity whose encloser follows
            s = s[1:]
            continue
        break
    if s.startswith("N"):
        s = s[1:].lstrip("rVKRO")
    if s.startswith(_STD_ABBREVIATIONS):
        return "std"
    m = re.match(r"(\d+)", s)
    if not m:
        return None
    n = int(m.group(1))
    return s[len(m.group(1)):len(m.group(1)) + n]


def is_library_function(mangled):
    return first_namespace(mangled) in LIBRARY_NAMESPACES


def _strip_balanced_tail(s, open_ch, close_ch):
    """s without its last balanced open_ch...close_ch group, if it ends with one."""
    if not s.endswith(close_ch):
        return s
    depth = 0
    for i in range(len(s) - 1, -1, -1):
        if s[i] == close_ch:
            depth += 1
        elif s[i] == open_ch:
            depth -= 1
            if depth == 0:
                return s[:i]
    return s


def _last_top_level_space(s):
    depth = 0
    for i in range(len(s) - 1, -1, -1):
        c = s[i]
        if c in ")>}":
            depth += 1
        elif c in "(<{":
            depth -= 1
        elif c == " " and depth == 0:
            return i
    return -1


@functools.lru_cache(maxsize=None)
def base_name(demangled):
    """A demangled function's qualified name without its parameters, template
    arguments, qualifiers or return type: "qv::(anonymous namespace)::walk"."""
    s = demangled.strip()
    for _ in range(4):
        s = re.sub(r"(?: const| volatile| &&| &|&&|&| \[clone[^\]]*\])$", "", s)
    s = _strip_balanced_tail(s, "(", ")")
    s = re.sub(r"\[abi:[^\]]*\]$", "", s)
    at = _last_top_level_space(s)
    if at >= 0:
        s = s[at + 1:]
    while s.endswith(">") and not s.endswith("operator>"):
        stripped = _strip_balanced_tail(s, "<", ">")
        if stripped == s:
            break
        s = stripped
    return s


_LAMBDA_RE = re.compile(r"::\{lambda\(")


@functools.lru_cache(maxsize=None)
def lambda_parent(demangled):
    """For a lambda's call operator (or its static invoker), the function its
    text is written in; None for any other function."""
    at = None
    for m in _LAMBDA_RE.finditer(demangled):
        rest = demangled[m.start() + 2:]
        if re.match(r"\{lambda\(.*?\)#\d+\}::(?:operator\(\)|_FUN)", rest):
            at = m.start()
    if at is None:
        return None
    return demangled[:at]


@functools.lru_cache(maxsize=None)
def closure_of(demangled):
    """The closure type of a lambda's call operator: "qv::f()::{lambda()#1}"."""
    m = re.search(r"^(.*\{lambda\(.*?\)#\d+\})::(?:operator\(\)|_FUN)", demangled)
    return m.group(1) if m else None


def function_params(demangled):
    """The text inside a demangled function's outermost parameter list."""
    s = re.sub(r"(?: const| volatile| &&| &)+$", "", demangled.strip())
    if not s.endswith(")"):
        return ""
    head = _strip_balanced_tail(s, "(", ")")
    return s[len(head) + 1:-1]


def by_value_functions(params):
    """The std::function types a parameter list takes by value (work handed
    on), not those it takes by reference (a question asked in place)."""
    out = []
    i = 0
    while True:
        i = params.find("std::function<", i)
        if i < 0:
            return out
        depth, j = 0, i + len("std::function")
        while j < len(params):
            if params[j] == "<":
                depth += 1
            elif params[j] == ">":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        kind = params[i:j + 1]
        if not params[j + 1:].startswith((" const&", "&", " const &")):
            out.append(kind)
        i = j + 1


_CONVERSION_RE = re.compile(r"^(std::function<.*?>)::function<(.*)>\((.*)\)$")


def conversion_closure(demangled, closures):
    """For a std::function's constructor from a lambda: (the std::function
    type, the closure type), else None. `closures` are the program's closure
    types, which the constructor's template argument is one of."""
    if not demangled.startswith("std::function<") or "::function<" not in demangled:
        return None
    m = _CONVERSION_RE.match(demangled)
    if not m:
        return None
    args = m.group(2)
    for suffix in (", void", ""):
        if args.endswith(suffix):
            closure = args[:len(args) - len(suffix)] if suffix else args
            closure = re.sub(r"(?: const)?&{0,2}$", "", closure)
            if closure in closures:
                return m.group(1), closure
    return None
