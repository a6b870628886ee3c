#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// Builds a file in Prometheus' text format one family at a time: a family's
// # HELP and # TYPE lines, then its samples, which the format wants together.
// Shared by every part that adds families to the metrics file.
class CMetricsWriter {
public:
    using Labels = std::initializer_list<std::pair<const char *, std::string_view>>;

    // Starts a family; `type` is "gauge" or "counter".
    void Family(std::string_view name, const char *type, std::string_view help);
    // One sample of the family last started, with its value as the format writes it.
    void Sample(std::string_view name, Labels labels, std::string_view value);
    void Sample(std::string_view name, Labels labels, uint64_t value);
    // A line that readers skip, for people reading the file.
    void Comment(std::string_view text);
    // Text made elsewhere, of whole families with their lines ended.
    void Append(std::string_view text) { out += text; }

    const std::string &Text() const { return out; }
    std::string Take() { return std::move(out); }

private:
    std::string out;
};

// A time in nanoseconds since the epoch as seconds to the millisecond.
std::string MetricSeconds(int64_t ns);

// A label value as the text format writes it: first escaped as every text
// that quotes input is (PrintableText: a control character, a line break
// included, or a byte that is not valid UTF-8 as \xHH, a direction override
// as \uXXXX), then its backslashes and double quotes escaped for the format.
// So one odd label never makes the whole file unreadable, and a dashboard
// shows what the bytes are.
std::string MetricLabelValue(std::string_view value);

// `text` (whole families) with the label name="value" first on every
// sample, for what tells one writer's file from another's.
std::string WithConstantLabel(std::string_view text, std::string_view name, std::string_view value);
