#pragma once
// Bytes as they arrive, cut into lines that end in LF (the simulated bus's messages). Every byte
// is searched once, however many reads a long line takes, and the lines taken are dropped
// together when the next chunk arrives, not one at a time: the cost is linear in the bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

class LineBuffer {
  public:
    void append(std::string_view bytes) {
        if (start_ > 0) {
            buffer_.erase(0, start_);
            searched_ -= start_;
            start_ = 0;
        }
        buffer_.append(bytes);
    }

    // The next whole line without its LF, valid until the next append; none while the line is
    // not all there.
    std::optional<std::string_view> next() {
        std::size_t end = buffer_.find('\n', searched_);
        if (end == std::string::npos) {
            scanned_ += buffer_.size() - searched_;
            searched_ = buffer_.size();
            return std::nullopt;
        }
        scanned_ += end + 1 - searched_;
        std::string_view line = std::string_view(buffer_).substr(start_, end - start_);
        start_ = end + 1;
        searched_ = start_;
        return line;
    }

    // Bytes buffered after the last line taken.
    std::size_t size() const { return buffer_.size() - start_; }
    // Bytes looked at for an LF so far.
    std::size_t bytes_scanned() const { return scanned_; }

  private:
    std::string buffer_;
    std::size_t start_ = 0;     // the first byte of the next line
    std::size_t searched_ = 0;  // no LF before this
    std::size_t scanned_ = 0;
};

}  // namespace korvane
