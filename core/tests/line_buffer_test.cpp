// Cutting received bytes into lines.

#include "korvane/core/line_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvane::LineBuffer;

namespace {

std::vector<std::string> all_lines(LineBuffer& buffer) {
    std::vector<std::string> out;
    while (auto line = buffer.next()) out.emplace_back(*line);
    return out;
}

}  // namespace

TEST(LineBuffer, CutsLinesWhateverTheChunks) {
    const std::string stream = "{\"id\":1}\n\n{\"event\":\"usb.plugged\"}\nlast, cut short";
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(chunk);
        LineBuffer buffer;
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            buffer.append(std::string_view(stream).substr(at, chunk));
            for (auto& l : all_lines(buffer)) lines.push_back(l);
        }
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"{\"id\":1}", "", "{\"event\":\"usb.plugged\"}"}));
        EXPECT_EQ(buffer.size(), std::string_view("last, cut short").size());
        buffer.append("\n");
        EXPECT_EQ(all_lines(buffer), std::vector<std::string>{"last, cut short"});
        EXPECT_EQ(buffer.size(), 0u);
    }
}

// A long line (a large transfer's hex) arrives in many reads: each byte is looked at once, not
// once per read (searching the whole buffer again after every read made it quadratic).
TEST(LineBuffer, EachByteIsSearchedOnceHoweverManyReadsALineTakes) {
    const std::string line(8u << 20, 'a');
    LineBuffer buffer;
    for (std::size_t at = 0; at < line.size(); at += 16384) {
        buffer.append(std::string_view(line).substr(at, 16384));
        EXPECT_FALSE(buffer.next());
    }
    buffer.append("\nb\n");
    EXPECT_EQ(buffer.next()->size(), line.size());
    EXPECT_EQ(buffer.next(), "b");
    EXPECT_FALSE(buffer.next());
    EXPECT_EQ(buffer.bytes_scanned(), line.size() + 3);
}
