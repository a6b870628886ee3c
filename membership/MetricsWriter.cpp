#include "MetricsWriter.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, 0 when
// it does not start with one (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, cut short).
size_t Utf8Length(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t point = 0;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        point = point << 6 | (byte(i) & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff)
        return 0;
    return length;
}

} // namespace

void CMetricsWriter::Family(std::string_view name, const char *type, std::string_view help)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name);
    out.append(" ").append(type).append("\n");
}

void CMetricsWriter::Sample(std::string_view name, Labels labels, std::string_view value)
{
    out.append(name);
    if (labels.size() != 0) {
        char separator = '{';
        for (const auto &[label, text] : labels) {
            out.push_back(separator);
            out.append(label).append("=\"").append(MetricLabelValue(text)).append("\"");
            separator = ',';
        }
        out.push_back('}');
    }
    out.append(" ").append(value).append("\n");
}

void CMetricsWriter::Sample(std::string_view name, Labels labels, uint64_t value)
{
    Sample(name, labels, std::to_string(value));
}

void CMetricsWriter::Comment(std::string_view text)
{
    out.append("# ").append(text).append("\n");
}

std::string MetricSeconds(int64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>(ns % 1000000000 / 1000000));
    return text;
}

std::string MetricLabelValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        const size_t length = Utf8Length(value.substr(i));
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (length == 0 || c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\\\x%02x", c);
            out += hex;
        } else {
            out.append(value.substr(i, length));
            i += length;
            continue;
        }
        ++i;
    }
    return out;
}
