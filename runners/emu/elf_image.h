// A statically linked 32-bit little-endian ARM executable as the loader of a
// microcontroller sees it: the bytes of each loadable segment at its load (physical)
// address, and the symbol table for naming code and finding the stack.
//
// Needs: an ELF32 ARM file (the linker's output, not stripped for symbol names).
// Assumes: segments are placed by physical address (LMA), as a flash programmer would.
// Does not: relocate, resolve dynamic symbols, or read debug information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct ElfSegment {
    std::uint32_t load_address = 0;  // physical address: where the bytes sit at reset
    std::uint32_t virtual_address = 0;
    std::vector<std::uint8_t> bytes;  // file image (filesz); the rest of memsz is not loaded
    std::uint32_t memory_size = 0;
    bool executable = false;
};

struct ElfSymbol {
    std::string name;         // as written in the source (C++ names demangled, no parameters)
    std::string raw_name;     // as in the symbol table
    std::uint32_t value = 0;  // for Thumb functions, with bit 0 cleared
    std::uint32_t size = 0;
    bool function = false;
};

class ElfImage {
  public:
    // Largest file read: many times what the part's flash and SRAM (576 KiB) can hold, so
    // symbols and debug information fit, while /dev/zero or a wrong file ends at once.
    static constexpr std::size_t kMaxFileBytes = 8u << 20;

    // Throws std::runtime_error naming the file and what is wrong with it (it cannot be
    // read, it is larger than kMaxFileBytes, its headers are damaged, its segments lie
    // outside flash and SRAM or overlap, the flash alias at 0 included).
    static ElfImage load(const std::string& path);
    static ElfImage parse(const std::vector<std::uint8_t>& file, const std::string& name);

    const std::vector<ElfSegment>& segments() const { return segments_; }
    const std::vector<ElfSymbol>& symbols() const { return symbols_; }
    std::uint32_t entry() const { return entry_; }

    // By source name or symbol-table name; the first match when overloads share a name.
    std::optional<std::uint32_t> symbol(const std::string& name) const;
    // The function whose [value, value + size) holds `address` (code in flash is also
    // looked up through its 0x0000_0000 alias by the caller).
    const ElfSymbol* function_at(std::uint32_t address) const;

  private:
    std::vector<ElfSegment> segments_;
    std::vector<ElfSymbol> symbols_;    // every named object/function/no-type symbol
    std::vector<ElfSymbol> functions_;  // sorted by address
    std::uint32_t entry_ = 0;
};

}  // namespace emu
