"""What each function of a compiled object refers to, read from the object's
symbol table and relocations.

Every call the compiler emits to a function outside the calling function's
own section, and every address it takes, is a relocation at an offset inside
the caller; the caller is the function symbol whose range holds that offset.
This holds at any optimisation level and with or without one section per
function: it is what the linker itself resolves.
"""
import bisect
import struct

SHT_SYMTAB = 2
SHT_RELA = 4
SHF_EXECINSTR = 0x4
STT_OBJECT = 1
STT_FUNC = 2
STT_SECTION = 3
SHN_UNDEF = 0
SHN_LORESERVE = 0xFF00
# Relocations relative to the place they patch (a call, a jump, a lea): the
# target of a section-relative one is four bytes past its addend.
PC_RELATIVE = {2, 4, 24, 41, 42}  # R_X86_64_PC32, PLT32, PC64, GOTPCRELX, REX_GOTPCRELX
# A relocation that is the operand of a call or jump instruction (e8, e9): the
# code runs the target there and then; any other reference keeps its address.
CALL_RELOCATIONS = {2, 4}
CALL_OPCODES = (0xE8, 0xE9)


class ElfError(Exception):
    pass


class Function:
    """One function (or data object) defined in an object file."""
    __slots__ = ("name", "section", "section_name", "offset", "size", "refs", "weak", "local", "code", "takes")

    def __init__(self, name, section, section_name, offset, size, weak, local, code):
        self.name = name
        self.section = section
        self.section_name = section_name
        self.offset = offset
        self.size = size
        self.weak = weak
        self.local = local  # its name means it only inside this object
        self.code = code
        self.refs = []  # (symbol name, offset of the reference in the section)
        self.takes = set()  # the names it refers to other than by calling them (an address kept or handed on)


def read_object(path):
    """The functions and data objects an ELF64 little-endian object defines,
    each with the symbols it refers to, and the names it leaves undefined."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ElfError(f"{path}: not a 64-bit little-endian ELF object")
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = []
    for i in range(shnum):
        sections.append(struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize))
    names_off = sections[shstrndx][4]

    def cstr(off):
        end = data.index(b"\0", off)
        return data[off:end].decode("utf-8", "replace")

    sec_names = [cstr(names_off + s[0]) for s in sections]
    symtab = next((i for i, s in enumerate(sections) if s[1] == SHT_SYMTAB), None)
    if symtab is None:
        return [], set()
    sym_off, sym_size, strtab, entsize = sections[symtab][4], sections[symtab][5], sections[symtab][6], sections[symtab][9]
    str_off = sections[strtab][4]
    symbols = []
    for i in range(sym_size // entsize):
        st_name, st_info, _other, st_shndx, st_value, st_size = struct.unpack_from("<IBBHQQ", data, sym_off + i * entsize)
        symbols.append((cstr(str_off + st_name), st_info & 0xF, st_info >> 4, st_shndx, st_value, st_size))

    by_section = {}
    functions = []
    undefined = set()
    for name, kind, bind, shndx, value, size in symbols:
        if shndx == SHN_UNDEF:
            if name:
                undefined.add(name)
            continue
        if shndx >= SHN_LORESERVE or kind not in (STT_FUNC, STT_OBJECT) or not name:
            continue
        code = bool(sections[shndx][2] & SHF_EXECINSTR)
        fn = Function(name, shndx, sec_names[shndx], value, size, bind == 2, bind == 0, code)
        functions.append(fn)
        by_section.setdefault(shndx, []).append(fn)
    for fns in by_section.values():
        fns.sort(key=lambda fn: fn.offset)
        # Aliases (a constructor's complete and base forms) are one body:
        # they share what it refers to.
        for a, b in zip(fns, fns[1:]):
            if a.offset == b.offset:
                b.refs = a.refs
                b.takes = a.takes

    starts = {shndx: [fn.offset for fn in fns] for shndx, fns in by_section.items()}

    def holder(shndx, offset):
        fns = by_section.get(shndx)
        if not fns:
            return None
        i = bisect.bisect_right(starts[shndx], offset) - 1
        if i >= 0 and fns[i].offset <= offset < fns[i].offset + max(fns[i].size, 1):
            return fns[i]
        return None

    for s in sections:
        if s[1] != SHT_RELA:
            continue
        target = s[7]  # sh_info: the section the relocations patch
        if target >= len(sections) or sec_names[target].startswith(".debug"):
            continue
        rel_off, rel_size, rel_ent = s[4], s[5], s[9] or 24
        for i in range(rel_size // rel_ent):
            r_offset, r_info, r_addend = struct.unpack_from("<QQq", data, rel_off + i * rel_ent)
            sym, rtype = r_info >> 32, r_info & 0xFFFFFFFF
            caller = holder(target, r_offset)
            if caller is None or sym >= len(symbols):
                continue
            name, kind, _bind, shndx, _value, _size = symbols[sym]
            if kind == STT_SECTION:
                # A local function reached through its section and an addend.
                at = r_addend + 4 if rtype in PC_RELATIVE else r_addend
                callee = holder(shndx, at)
                if callee is None:
                    continue
                name = callee.name
            if name and name != caller.name:
                caller.refs.append((name, r_offset))
                at = sections[target][4] + r_offset - 1
                if not (caller.code and rtype in CALL_RELOCATIONS and r_offset >= 1
                        and data[at] in CALL_OPCODES):
                    caller.takes.add(name)
    return functions, undefined
