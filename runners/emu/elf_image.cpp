/*
 * Turns the bytes of an ELF32 ARM executable into an ElfImage: the segments to load, the entry
 * point and the symbols. load reads the file under a size bound and hands it to parse, which looks
 * at the ELF header first and lets check_headers refuse bad tables and segments before any bytes
 * are copied out. Symbols go into symbols_ in table order, and functions also into functions_,
 * which must be sorted by address because function_at searches it by halves. Refusals raised here
 * are std::runtime_error, with the file's name in front.
 */
#include "runners/emu/elf_image.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "runners/emu/core.h"
#include "sim/scenario/bounded_read.h"

namespace emu {
namespace {

// Copies a T out of the file, whatever the alignment of the offset. The offset is compared first
// so that the subtraction cannot wrap: in a 100-byte file, offset 90 leaves 10 bytes and a 16-byte
// symbol entry is refused. Fields are not byte-swapped, so a little-endian host is assumed.
template <typename T>
T read_at(const std::vector<std::uint8_t>& file, std::uint64_t offset, const std::string& name) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        throw std::runtime_error(name + ": truncated ELF file");
    }
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

void check_range(const std::vector<std::uint8_t>& file, std::uint64_t offset, std::uint64_t size,
                 const std::string& name, const char* what) {
    if (offset > file.size() || file.size() - offset < size) {
        throw std::runtime_error(name + ": " + what + " lies outside the file");
    }
}

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw std::runtime_error(name + ": " + why);
}

// [lo, lo + size) inside flash or SRAM (either flash alias). 64-bit, so no sum wraps.
bool in_memory(std::uint64_t lo, std::uint64_t size) {
    // The end is exclusive, so a range may finish exactly at the region's end. It must fit one
    // region whole: one that starts in flash and runs past its end is refused.
    const auto inside = [&](std::uint64_t base, std::uint64_t length) {
        return lo >= base && lo + size <= base + length;
    };
    return inside(0, kFlashSize) || inside(kFlashBase, kFlashSize) || inside(kSramBase, kSramSize);
}

std::string range_text(std::uint64_t lo, std::uint64_t hi) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08llX..0x%08llX", static_cast<unsigned long long>(lo),
                  static_cast<unsigned long long>(hi));
    return buf;
}

// Everything the headers claim is checked before a byte is copied: entry sizes, counts,
// tables inside the file, segments inside the file and the part's memory, and no two
// segments loading the same bytes. A damaged or hostile file is refused with one line.
void check_headers(const std::vector<std::uint8_t>& file, const Elf32_Ehdr& eh,
                   const std::string& name) {
    if (eh.e_ehsize != sizeof(Elf32_Ehdr)) {
        refuse(name, "ELF header size " + std::to_string(eh.e_ehsize) + " is not " +
                         std::to_string(sizeof(Elf32_Ehdr)));
    }
    if (eh.e_phentsize != sizeof(Elf32_Phdr)) {
        refuse(name, "program header entry size " + std::to_string(eh.e_phentsize) + " is not " +
                         std::to_string(sizeof(Elf32_Phdr)));
    }
    if (eh.e_phnum == 0 || eh.e_phnum == PN_XNUM) {
        refuse(name, "program header count " + std::to_string(eh.e_phnum) +
                         " (none, or extended numbering, which a firmware image never needs)");
    }
    check_range(file, eh.e_phoff, std::uint64_t{eh.e_phnum} * eh.e_phentsize, name,
                "the program header table");
    // A file without sections is accepted; it loads with no symbols, and its section entry size is
    // not looked at.
    if (eh.e_shnum != 0) {
        if (eh.e_shentsize != sizeof(Elf32_Shdr)) {
            refuse(name, "section header entry size " + std::to_string(eh.e_shentsize) +
                             " is not " + std::to_string(sizeof(Elf32_Shdr)));
        }
        if (eh.e_shnum >= SHN_LORESERVE) {
            refuse(name, "section header count " + std::to_string(eh.e_shnum) + " out of range");
        }
        check_range(file, eh.e_shoff, std::uint64_t{eh.e_shnum} * eh.e_shentsize, name,
                    "the section header table");
    }
    // By load address, the flash alias at 0 taken to the flash it shows (BOOT0 low), so
    // two segments cannot put bytes in the same place through different addresses.
    struct Loaded {
        unsigned index;
        std::uint64_t lo, hi;  // as the header gives them
        std::uint64_t at;      // the part's address of lo
    };
    std::vector<Loaded> loaded;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const auto ph = read_at<Elf32_Phdr>(
            file, std::uint64_t{eh.e_phoff} + std::uint64_t{i} * eh.e_phentsize, name);
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) {
            continue;
        }
        const std::string seg = "loadable segment " + std::to_string(i);
        if (ph.p_filesz > ph.p_memsz) {
            refuse(name, seg + " holds more file bytes than memory");
        }
        check_range(file, ph.p_offset, ph.p_filesz, name, seg.c_str());
        // The run address needs room for the full memory size, the load address only for the bytes
        // the file holds. Initialised data, for example, runs in SRAM but loads from flash.
        // Without file bytes the load address does not matter.
        if (!in_memory(ph.p_vaddr, ph.p_memsz) ||
            (ph.p_filesz != 0 && !in_memory(ph.p_paddr, ph.p_filesz))) {
            refuse(name, seg + " lies outside flash and SRAM");
        }
        if (ph.p_filesz == 0) {
            continue;
        }
        const std::uint64_t lo = ph.p_paddr;
        const std::uint64_t hi = lo + ph.p_filesz;
        // Load address 0x100 becomes kFlashBase + 0x100 and so collides with a segment that names
        // that flash address directly.
        const std::uint64_t at = lo < kFlashSize ? lo + kFlashBase : lo;
        const auto describe = [](const Loaded& l) {
            std::string d = range_text(l.lo, l.hi);
            if (l.at != l.lo) {
                char buf[40];
                std::snprintf(buf, sizeof buf, ", flash at 0x%08llX",
                              static_cast<unsigned long long>(l.at));
                d += buf;
            }
            return "loadable segment " + std::to_string(l.index) + " (" + d + ")";
        };
        const Loaded self{i, lo, hi, at};
        for (const Loaded& other : loaded) {
            // Two ranges overlap when each starts before the other ends. 0x100..0x200 and
            // 0x200..0x300 only touch: 0x100 < 0x300 holds but 0x200 < 0x200 does not, so both are
            // accepted.
            if (at < other.at + (other.hi - other.lo) && other.at < at + (hi - lo)) {
                refuse(name, describe(self) + " overlaps " + describe(other));
            }
        }
        loaded.push_back(self);
    }
}

// C++ names as the source spells them ("OnTxDone" for _Z8OnTxDonev), so reports and
// look-ups read like the code; the parameter list is dropped.
std::string display_name(const std::string& raw) {
    if (raw.rfind("_Z", 0) != 0) {
        return raw;
    }
    int status = 0;
    // The demangler returns a malloc'd buffer, hence std::free once it is copied. A name it cannot
    // decode is kept raw instead of failing the load.
    char* d = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
    if (status != 0 || d == nullptr) {
        std::free(d);
        return raw;
    }
    std::string name(d);
    std::free(d);
    int depth = 0;
    // Walks back from the end to the '(' that matches the last ')', so nested parentheses are
    // passed over. In "send(void (*)(int))" the depth goes 1, 2, 1, 2, 1 and reaches 0 at the '('
    // after send, which leaves "send". "operator()(int)" stops at the second pair and leaves
    // "operator()".
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == ')') {
            ++depth;
        } else if (name[i] == '(' && --depth == 0) {
            // Keep operator() and templates intact; cut only a trailing parameter list.
            if (i > 0 && name.back() == ')') {
                // A name that does not end in ')' stays whole: "f()::count", a static inside a
                // function, or a member function ending in "const".
                name.resize(i);
            }
            break;
        }
    }
    return name;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    const std::string text = sim::scenario::read_bounded(path, kMaxFileBytes);
    return parse(std::vector<std::uint8_t>(text.begin(), text.end()), path);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& name) {
    const auto eh = read_at<Elf32_Ehdr>(file, 0, name);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
        throw std::runtime_error(name + ": not an ELF file");
    }
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_machine != EM_ARM) {
        throw std::runtime_error(name + ": not a 32-bit little-endian ARM executable");
    }
    if (eh.e_type != ET_EXEC) {
        throw std::runtime_error(name + ": not a linked executable (relocatable or shared)");
    }

    check_headers(file, eh, name);

    ElfImage image;
    image.entry_ = eh.e_entry;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const auto ph = read_at<Elf32_Phdr>(
            file, std::uint64_t{eh.e_phoff} + std::uint64_t{i} * eh.e_phentsize, name);
        // Segments without file bytes, such as one with only zeroed data, do not appear in
        // segments().
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
            continue;
        }
        check_range(file, ph.p_offset, ph.p_filesz, name, "a loadable segment");
        ElfSegment seg;
        seg.load_address = ph.p_paddr;
        seg.virtual_address = ph.p_vaddr;
        seg.memory_size = ph.p_memsz;
        seg.executable = (ph.p_flags & PF_X) != 0;
        seg.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
        image.segments_.push_back(std::move(seg));
    }
    if (image.segments_.empty()) {
        throw std::runtime_error(name + ": no loadable segments");
    }

    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const auto sh = read_at<Elf32_Shdr>(
            file, std::uint64_t{eh.e_shoff} + std::uint64_t{i} * eh.e_shentsize, name);
        // A symbol table with another entry size is skipped, not refused; the image then lacks its
        // names.
        if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf32_Sym)) {
            continue;
        }
        // sh_link is the index of the section that holds the names. It is bounded before strtab is
        // read, or the read could go past the section table.
        if (sh.sh_link >= eh.e_shnum) {
            refuse(name, "the symbol table links to section " + std::to_string(sh.sh_link) +
                             " of " + std::to_string(eh.e_shnum));
        }
        const auto strtab = read_at<Elf32_Shdr>(
            file, std::uint64_t{eh.e_shoff} + std::uint64_t{sh.sh_link} * eh.e_shentsize, name);
        check_range(file, sh.sh_offset, sh.sh_size, name, "the symbol table");
        check_range(file, strtab.sh_offset, strtab.sh_size, name, "the string table");
        // A partial last entry is ignored: with 16-byte entries, 40 bytes give two symbols.
        for (std::uint64_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size;
             off += sizeof(Elf32_Sym)) {
            const auto sym = read_at<Elf32_Sym>(file, sh.sh_offset + off, name);
            const unsigned type = ELF32_ST_TYPE(sym.st_info);
            if (sym.st_name == 0 || sym.st_name >= strtab.sh_size ||
                (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)) {
                continue;
            }
            const char* begin =
                reinterpret_cast<const char*>(file.data() + strtab.sh_offset + sym.st_name);
            // The last name may lack its terminating zero, so strnlen is held to the end of the
            // string table, which check_range found inside the file.
            const std::size_t max = strtab.sh_size - sym.st_name;
            ElfSymbol s;
            s.raw_name.assign(begin, strnlen(begin, max));
            // Mapping symbols ($t, $d, $a) mark code/data runs, they name nothing.
            if (s.raw_name.empty() || s.raw_name[0] == '$') {
                continue;
            }
            s.name = display_name(s.raw_name);
            // An absolute symbol is a number the link defined, not code: one typed as a
            // function at 0 would otherwise name every jump through a null pointer.
            s.function = type == STT_FUNC && sym.st_shndx != SHN_ABS;
            // Thumb function symbols have bit 0 set; 0x08000101 is stored as 0x08000100, where the
            // first instruction lies. Other values are kept unchanged.
            s.value = s.function ? (sym.st_value & ~1u) : sym.st_value;
            s.size = sym.st_size;
            image.symbols_.push_back(s);
            if (s.function) {
                image.functions_.push_back(s);
            }
        }
    }
    // The binary search in function_at needs this order. The sort is not stable, so aliases at one
    // address may come in either order.
    std::sort(image.functions_.begin(), image.functions_.end(),
              [](const ElfSymbol& a, const ElfSymbol& b) { return a.value < b.value; });
    return image;
}

// A linear search in table order. Absolute symbols, numbers the linker defined, are found too, and
// a function's value comes without its Thumb bit.
std::optional<std::uint32_t> ElfImage::symbol(const std::string& name) const {
    for (const auto& s : symbols_) {
        if (s.name == name || s.raw_name == name) {
            return s.value;
        }
    }
    return std::nullopt;
}

// upper_bound finds the first function starting after the address, and the walk goes back from
// there. Size 0 counts as one byte and does not end the walk: given a function at 0x100 of size
// 0x20 and another at 0x110 of size 0, address 0x118 misses the second (0x118 < 0x111 fails) and
// is found in the first (0x118 < 0x120). The pointer is into functions_, so it lasts no longer
// than the image.
const ElfSymbol* ElfImage::function_at(std::uint32_t address) const {
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](std::uint32_t a, const ElfSymbol& s) { return a < s.value; });
    while (it != functions_.begin()) {
        --it;
        if (address < it->value + std::max<std::uint32_t>(it->size, 1)) {
            return &*it;
        }
        if (it->size != 0) {
            // Functions do not overlap; an earlier one cannot hold the address either
            // unless it is an alias of this one at the same start.
            if (it == functions_.begin() || std::prev(it)->value != it->value) {
                return nullptr;
            }
        }
    }
    return nullptr;
}

}  // namespace emu
