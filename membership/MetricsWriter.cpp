/*
 * Everything is appended to one string, so the order of calls is the order of the output: Family
 * first, then its samples. Label text passes through MetricLabelValue, while names, help and
 * ready-made values go in unchanged. WithConstantLabel works on finished text line by line and
 * puts one more label into each sample without parsing the others.
 */
#include "MetricsWriter.h"

#include <cstdio>

#include "PrintableText.h"

void CMetricsWriter::Family(std::string_view name, const char *type, std::string_view help)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name);
    out.append(" ").append(type).append("\n");
}

void CMetricsWriter::Sample(std::string_view name, Labels labels, std::string_view value)
{
    out.append(name);
    if (labels.size() != 0) {
        // The separator starts as the opening brace and turns into a comma after the first label,
        // giving {a="1",b="2"}; with no labels there are no braces at all.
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
    // Cut to the millisecond, not rounded: 12345678901 gives 12.345. The zero padding keeps 5 ms
    // as .005 instead of .5.
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>(ns % 1000000000 / 1000000));
    return text;
}

std::string MetricLabelValue(std::string_view value)
{
    // Made printable first, as every text that quotes input is; what is
    // left for the format is the backslash (of the escapes too) and the quote.
    const std::string printable = PrintableText(value);
    std::string out;
    out.reserve(printable.size());
    for (const char c : printable) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

std::string WithConstantLabel(std::string_view text, std::string_view name, std::string_view value)
{
    const std::string label = std::string(name) + "=\"" + MetricLabelValue(value) + "\"";
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // The line keeps its line break, so the pieces copied below reproduce it; a last line
        // without one is taken whole.
        const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        if (line.empty() || line[0] == '#' || line[0] == '\n') {
            out += line;
            continue;
        }
        // A sample: the name ends at its labels or at the space before the value.
        const size_t cut = line.find_first_of("{ ");
        if (cut == std::string_view::npos) {
            out += line;
            continue;
        }
        out += line.substr(0, cut);
        if (line[cut] == '{') {
            out += '{' + label;
            // The comma is needed only when other labels follow: up{a="1"} 5 becomes
            // up{x="y",a="1"} 5, but up{} 5 becomes up{x="y"} 5.
            if (line.size() > cut + 1 && line[cut + 1] != '}')
                out += ',';
            out += line.substr(cut + 1);
        } else {
            out += '{' + label + '}';
            out += line.substr(cut);
        }
    }
    return out;
}
