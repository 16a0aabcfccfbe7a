"""What a shared object asks of the dynamic linker, read from its ELF file: the
libraries it needs and the symbols it imports with the version each one asks
for. Only 64-bit little-endian files (x86-64 Linux), which is all the package
is built for; it never loads the file."""

from __future__ import annotations

import struct
from dataclasses import dataclass
from pathlib import Path

SHT_DYNSYM = 11
SHT_DYNAMIC = 6
SHT_GNU_VERNEED = 0x6FFFFFFE
SHT_GNU_VERSYM = 0x6FFFFFFF
DT_NEEDED = 1
STB_WEAK = 2


@dataclass(frozen=True)
class Import:
    name: str
    version: str | None  # e.g. "GLIBC_2.17"; None for an unversioned reference
    library: str | None  # the library the version belongs to
    weak: bool


@dataclass(frozen=True)
class DynamicInfo:
    needed: list[str]
    imports: list[Import]


def _c_string(table: bytes, offset: int) -> str:
    return table[offset : table.index(b"\0", offset)].decode()


def read_dynamic_info(path: Path) -> DynamicInfo:
    data = path.read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError(f"{path} is not a 64-bit little-endian ELF file")
    section_offset, = struct.unpack_from("<Q", data, 0x28)
    entry_size, count = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, section_offset + i * entry_size) for i in range(count)]

    def body(index: int) -> bytes:
        _, _, _, _, offset, size, *_ = sections[index]
        return data[offset : offset + size]

    def first(kind: int) -> int:
        return next(i for i, section in enumerate(sections) if section[1] == kind)

    dynamic = first(SHT_DYNAMIC)
    dynamic_strings = body(sections[dynamic][6])
    needed = []
    for tag, value in struct.iter_unpack("<qQ", body(dynamic)):
        if tag == DT_NEEDED:
            needed.append(_c_string(dynamic_strings, value))

    # Version indices to (version, library) from the version-needed records.
    versions: dict[int, tuple[str, str]] = {}
    if any(section[1] == SHT_GNU_VERNEED for section in sections):
        verneed_index = first(SHT_GNU_VERNEED)
        verneed, verneed_strings = body(verneed_index), body(sections[verneed_index][6])
        offset = 0
        while True:
            _, aux_count, file_name, aux_offset, next_offset = struct.unpack_from("<HHIII", verneed, offset)
            aux = offset + aux_offset
            for _ in range(aux_count):
                _, _, other, name, aux_next = struct.unpack_from("<IHHII", verneed, aux)
                versions[other] = (_c_string(verneed_strings, name), _c_string(verneed_strings, file_name))
                aux += aux_next
            if next_offset == 0:
                break
            offset += next_offset

    dynsym_index = first(SHT_DYNSYM)
    symbols, symbol_strings = body(dynsym_index), body(sections[dynsym_index][6])
    versym = body(first(SHT_GNU_VERSYM)) if any(s[1] == SHT_GNU_VERSYM for s in sections) else b""
    imports = []
    for index, (name, info, _, section_index, _, _) in enumerate(struct.iter_unpack("<IBBHQQ", symbols)):
        if index == 0 or section_index != 0:
            continue  # the null symbol, or a definition
        version_index = struct.unpack_from("<H", versym, index * 2)[0] & 0x7FFF if versym else 1
        version, library = versions.get(version_index, (None, None))
        imports.append(Import(_c_string(symbol_strings, name), version, library, info >> 4 == STB_WEAK))
    return DynamicInfo(needed, imports)
