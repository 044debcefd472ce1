#ifndef BINPATCH_DISASSEMBLER_WIN32_H
#define BINPATCH_DISASSEMBLER_WIN32_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disassembler.h"

namespace binpatch {

// What the PE32 and PE32+ disassemblers share: one class body whose few
// differences (the accepted optional-header magic, the base relocation type
// and the forms of the branch scan) follow from the class's bitness. The
// header check reads the DOS and PE headers, nine data directories and the
// section table; disassembly takes the absolute references from the base
// relocation table, scans every ".text" section for relative branches and
// walks the sections in file order.
class DisassemblerWin32 : public Disassembler {
public:
    // One data directory entry.
    struct DataDirectory {
        uint32_t rva = 0;
        uint32_t size = 0;
    };

    // A decoded section header.
    struct Section {
        uint32_t virtual_size;
        uint32_t virtual_address;
        uint32_t size_of_raw_data;
        uint32_t pointer_to_raw_data;
        bool is_text; // named exactly ".text"
    };

    static constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

    ~DisassemblerWin32() override;

    bool CheckHeader() override;
    bool DisassembleInto(DisassembledProgram* program) override;

    // The file offset of an RVA through the first section whose virtual
    // range holds it, or kUnmapped when that section has no file byte there.
    // An RVA outside every section maps to itself when it is 0 or 2 and is
    // otherwise logged as unreachable and gives kUnmapped.
    uint32_t RVAToFileOffset(uint32_t rva) const;
    // The bytes at an RVA, or null when it has none inside the image.
    const uint8_t* RVAToPointer(uint32_t rva) const;
    // The RVA of a file offset through the first section whose file bytes
    // hold it, or 0.
    uint32_t FileOffsetToRVA(uint64_t offset) const;

    bool is_pe32_plus() const { return is_pe32_plus_; }
    uint64_t image_base() const { return image_base_; }
    uint32_t size_of_image() const { return size_of_image_; }
    // NumberOfSections once the section table was found inside the image, else 0.
    uint16_t section_count() const { return sections_ ? number_of_sections_ : 0; }
    Section SectionAt(uint16_t index) const;
    const DataDirectory& base_relocation_table() const { return base_relocation_table_; }
    const std::vector<uint32_t>& abs32_locations() const { return abs32_locations_; }
    const std::vector<uint32_t>& rel32_locations() const { return rel32_locations_; }

protected:
    // x64_class: the PE32+ class (magic 0x20B, DIR64 relocations, the
    // x86-64 branch forms); otherwise the PE32 class.
    DisassemblerWin32(const void* start, size_t length, bool x64_class);

private:
    bool ReadDataDirectory(int index, DataDirectory* directory);
    bool ParseRelocs();
    // Scans the ".text" sections of the file order for relative branches.
    void ParseRel32RelocsFromSections(const std::vector<uint16_t>& order);
    // Scans a section's bytes from offset from on; start_rva is the RVA of
    // its first byte.
    void ParseRel32InSection(const Section& section, uint32_t start_rva, uint64_t from);
    // The section indexes with file bytes, ascending by PointerToRawData
    // (table order on a tie): the order of the file walk.
    std::vector<uint16_t> SectionsInFileOrder() const;
    // For every section, the RVA of its first file byte (FileOffsetToRVA of
    // its PointerToRawData), all found in one sweep.
    std::vector<uint32_t> SectionOrigins() const;
    bool EmitSection(const Section& section, uint32_t origin, size_t* abs32_cursor, size_t* rel32_cursor,
                     DisassembledProgram* program);

    const bool x64_class_;

    std::vector<uint32_t> abs32_locations_;
    std::vector<uint32_t> rel32_locations_;
    std::vector<uint32_t> origins_; // by section index, while disassembling
    bool is_pe32_plus_ = false;
    const uint8_t* optional_header_ = nullptr;
    uint16_t size_of_optional_header_ = 0;
    uint16_t offset_of_data_directories_ = 0;
    uint16_t number_of_sections_ = 0;
    const uint8_t* sections_ = nullptr;
    bool has_text_section_ = false;
    uint64_t image_base_ = 0;
    uint32_t size_of_image_ = 0;
    uint32_t number_of_data_directories_ = 0;
    DataDirectory export_table_;
    DataDirectory import_table_;
    DataDirectory resource_table_;
    DataDirectory exception_table_;
    DataDirectory base_relocation_table_;
    DataDirectory bound_import_table_;
    DataDirectory import_address_table_;
    DataDirectory delay_import_descriptor_;
    DataDirectory clr_runtime_header_;
};

} // namespace binpatch

#endif
