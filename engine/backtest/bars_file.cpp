#include "backtest/bars_file.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tovik::backtest {

bool parse_bars_csv(const std::string& text, const std::string& path,
                    std::vector<strategy::Bar>* out, std::string* error) {
    std::size_t pos = 0;
    std::size_t row = 0;
    const std::string header = "time,open,high,low,close,tick_volume,spread";
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++row;
        if (row == 1) {
            if (line != header) {
                *error = "the bars file " + path + " does not start with the line " + header + ".";
                return false;
            }
            continue;
        }
        if (line.empty()) continue;
        double v[7];
        const char* p = line.c_str();
        for (int k = 0; k < 7; ++k) {
            char* end = nullptr;
            v[k] = std::strtod(p, &end);
            bool last = k == 6;
            if (end == p || (last ? *end != '\0' : *end != ',')) {
                *error = "row " + std::to_string(row) + " of the bars file " + path +
                         " is not seven numbers separated by commas.";
                return false;
            }
            p = end + (last ? 0 : 1);
        }
        strategy::Bar b{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
        if (!std::isfinite(b.time) || !std::isfinite(b.open) || !std::isfinite(b.high) ||
            !std::isfinite(b.low) || !std::isfinite(b.close)) {
            *error = "row " + std::to_string(row) + " of the bars file " + path +
                     " has a time or price that is not a finite number.";
            return false;
        }
        if (!out->empty() && b.time <= out->back().time) {
            *error = "the bars file " + path + " is not in time order at row " +
                     std::to_string(row) + ".";
            return false;
        }
        out->push_back(b);
    }
    if (row == 0) {
        *error = "the bars file " + path + " is empty; it needs at least the line " + header + ".";
        return false;
    }
    return true;
}

bool read_bars_file(const std::string& path, std::vector<strategy::Bar>* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the bars file " + path + ": " + std::strerror(errno) + ".";
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_bars_csv(ss.str(), path, out, error);
}

}  // namespace tovik::backtest
