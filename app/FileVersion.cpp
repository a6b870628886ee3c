/*
 * Reads the program's version from the package-metadata notes of an ELF file. GetFileVersionText
 * collects the notes, picks the first whose JSON names this program, and lets FourPartVersion
 * check the number. A failure on the way gives an empty text.
 */
#include "FileVersion.h"

#include "FileDescriptor.h"

#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

#include <gelf.h>
#include <json/reader.h>
#include <json/value.h>
#include <libelf.h>

namespace {

// The package-metadata note: owner "FDO", type 0xcafe1a7e, a JSON object.
constexpr uint32_t PackageNoteType = 0xcafe1a7e;
constexpr const char *ProgramName = "velmora";

struct ElfCloser {
    void operator()(Elf *elf) const { elf_end(elf); }
};

// Copies each note's text, so the result does not depend on the ELF handle.
std::vector<std::string> PackageNotes(Elf *elf)
{
    std::vector<std::string> notes;
    for (Elf_Scn *section = elf_nextscn(elf, nullptr); section; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header) || header.sh_type != SHT_NOTE)
            continue;
        for (Elf_Data *data = elf_getdata(section, nullptr); data; data = elf_getdata(section, data)) {
            GElf_Nhdr note;
            size_t offset = 0, nameOffset = 0, descOffset = 0;
            // gelf_getnote returns the offset of the next note, and 0 when there is none, which
            // ends the loop.
            while ((offset = gelf_getnote(data, offset, &note, &nameOffset, &descOffset)) > 0) {
                const char *bytes = static_cast<const char *>(data->d_buf);
                // The name size counts the closing zero byte, hence 4 for "FDO".
                if (note.n_type == PackageNoteType && note.n_namesz == 4
                    && std::memcmp(bytes + nameOffset, "FDO", 4) == 0)
                    notes.emplace_back(bytes + descOffset, strnlen(bytes + descOffset, note.n_descsz));
            }
        }
    }
    return notes;
}

std::optional<std::string> FourPartVersion(const std::string &text)
{
    std::string result;
    const char *p = text.data();
    const char *end = p + text.size();
    for (int part = 0; part < 4; ++part) {
        unsigned value = 0;
        const auto [next, error] = std::from_chars(p, end, value);
        if (error != std::errc() || next == p || value > 65535)
            return std::nullopt;
        result += (part ? "." : "") + std::to_string(value);
        p = next;
        if (part < 3) {
            if (p == end || *p != '.')
                return std::nullopt;
            ++p;
        }
    }
    if (p != end)
        return std::nullopt;
    return result;
}

} // namespace

std::string GetFileVersionText(const std::string &path)
{
    // libelf requires the elf_version call before elf_begin.
    if (path.empty() || elf_version(EV_CURRENT) == EV_NONE)
        return {};
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return {};
    // Declared after `file`, so the handle ends before the descriptor does.
    std::unique_ptr<Elf, ElfCloser> elf(elf_begin(file.get(), ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF)
        return {};

    // A distribution's build may stamp a note of its own before ours.
    for (const std::string &note : PackageNotes(elf.get())) {
        Json::Value metadata;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(note.data(), note.data() + note.size(), &metadata, &errors) || !metadata.isObject())
            continue;
        const Json::Value &name = metadata["name"];
        const Json::Value &version = metadata["version"];
        if (!name.isString() || name.asString() != ProgramName || !version.isString())
            continue;
        // The first note that names the program decides, even when its version is malformed.
        return FourPartVersion(version.asString()).value_or(std::string());
    }
    return {};
}
