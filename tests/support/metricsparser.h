/*
 * Parses the Prometheus text format into families of samples, and collects every rule the file
 * breaks as a message instead of stopping at the first one. ParseExposition walks the lines in
 * order. HELP and TYPE lines create or fill a Family. Sample lines are split into name, labels
 * (ParseLabels) and value (ParseValue), and FamilyOf folds a histogram's _bucket, _sum and _count
 * names into their base family. Ordering checks use the running current family and the set of
 * closed families; checks that need a whole family (HELP present, counters, histogram shape) run
 * after the last line.
 */
#pragma once
// A small reader of the text format of Prometheus (what node_exporter's textfile collector
// reads), for the tests of the station's figures: it keeps the samples by family and lists
// every rule of the format a file breaks.

#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// One sample line: the name as written (for a histogram the suffixed one, such as x_bucket), its
// labels and its value.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// type and help stay empty until the matching # TYPE or # HELP line is seen; samples keep file
// order, which the histogram checks depend on.
struct Family {
    std::string type, help;
    std::vector<Sample> samples;
};

// Families are keyed by family name (a histogram's base name); errors tied to a line start with
// "line N: ".
struct Exposition {
    std::map<std::string, Family> families;
    std::vector<std::string> errors;

    // The value of the one sample of `name` with these labels; NaN when there is not exactly one.
    double Value(const std::string& name, const std::map<std::string, std::string>& labels = {},
                 const std::string& station = {}) const {
        // A non-empty station is added as the "station" label, overriding one given in labels.
        std::map<std::string, std::string> wanted = labels;
        if (!station.empty())
            wanted["station"] = station;
        int found = 0;
        double value = std::nan("");
        // All families are searched because `name` is a sample name: "x_count" is stored under
        // family "x".
        for (const auto& [family, content] : families)
            for (const Sample& sample : content.samples)
                if (sample.name == name && sample.labels == wanted) {
                    ++found;
                    value = sample.value;
                }
        // Two matching samples also give NaN, so an ambiguous look-up never passes as a number.
        return found == 1 ? value : std::nan("");
    }
};

// The family a sample belongs to: a histogram's _bucket, _sum and _count belong to it.
inline std::string FamilyOf(const std::string& sample,
                            const std::map<std::string, Family>& families) {
    // Example: "req_bucket" with a family "req" typed histogram gives "req"; when "req" is
    // untyped, a counter or not yet seen, "req_bucket" is its own family.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string s = suffix;
        // The strict > keeps a bare "_sum" from being reduced to an empty base.
        if (sample.size() > s.size() &&
            sample.compare(sample.size() - s.size(), s.size(), s) == 0) {
            const std::string base = sample.substr(0, sample.size() - s.size());
            const auto found = families.find(base);
            // Folding only works once the histogram's TYPE has been read, so samples before it
            // land in a family of their own.
            if (found != families.end() && found->second.type == "histogram")
                return base;
        }
    }
    return sample;
}

// The label set in braces: name="value" pairs, values with \\ \" \n as their only escapes.
inline bool ParseLabels(const std::string& text, std::map<std::string, std::string>* labels) {
    // Label names, unlike metric names, may not contain ':'.
    static const std::regex name("[a-zA-Z_][a-zA-Z0-9_]*");
    std::size_t at = 0;
    // `text` is what lies between the braces; an empty set gives true with no labels.
    while (at < text.size()) {
        const std::size_t eq = text.find('=', at);
        // Each pair must be name, '=', then an opening quote, as in a="1",b="2".
        if (eq == std::string::npos || !std::regex_match(text.substr(at, eq - at), name) ||
            eq + 1 >= text.size() || text[eq + 1] != '"')
            return false;
        std::string value;
        std::size_t i = eq + 2;
        // Only an unescaped quote ends the value, so a="x,y" keeps its comma and a="}" its brace.
        for (; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\n')
                return false;
            if (text[i] != '\\') {
                value += text[i];
                continue;
            }
            // A backslash as the last character fails.
            if (++i >= text.size())
                return false;
            if (text[i] == 'n')
                value += '\n';
            else if (text[i] == '\\' || text[i] == '"')
                value += text[i];
            else
                return false;
        }
        // The value ran to the end without a closing quote.
        if (i >= text.size())
            return false;
        if (!labels->emplace(text.substr(at, eq - at), value).second)
            return false; // a label given twice
        // After the closing quote comes the end or a comma; a trailing comma (a="1",) is accepted
        // because the loop then ends.
        at = i + 1;
        if (at < text.size()) {
            if (text[at] != ',')
                return false;
            ++at;
        }
    }
    return true;
}

// The format's spellings of infinity and NaN are handled here; anything else must be consumed
// whole by strtod.
inline bool ParseValue(const std::string& text, double* value) {
    if (text == "+Inf" || text == "-Inf" || text == "NaN") {
        *value = text == "NaN" ? std::nan("") : (text[0] == '-' ? -INFINITY : INFINITY);
        return true;
    }
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    // Empty text fails, and "12abc" fails because strtod stops at 'a'.
    return !text.empty() && end == text.c_str() + text.size();
}

// The file by the format's rules: # HELP and # TYPE at most once per family and before its
// samples, a family's samples together, names and labels of the allowed characters, values
// numbers; a counter never negative; a histogram's buckets with ascending bounds ending at
// +Inf, cumulative, and its _count the +Inf bucket's.
inline Exposition ParseExposition(const std::string& text) {
    Exposition out;
    static const std::regex metricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
    static const std::set<std::string> types = {"counter", "gauge", "histogram", "summary",
                                                "untyped"};
    // An empty file also gets this error.
    if (text.empty() || text.back() != '\n')
        out.errors.push_back("the file does not end in a line feed");
    // A family enters `closed` when another family's sample follows it, so a later sample of it
    // shows that its samples were split.
    std::set<std::string> closed; // families whose samples are over
    std::string current;
    std::istringstream lines(text);
    int number = 0;
    // getline drops the line feed; line numbers count from 1.
    for (std::string line; std::getline(lines, line);) {
        const std::string where = "line " + std::to_string(++number) + ": ";
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            // After "# " the third character tells HELP from TYPE.
            const bool help = line[2] == 'H';
            const std::string rest = line.substr(7);
            const std::size_t space = rest.find(' ');
            const std::string name = rest.substr(0, space);
            // Everything after the first space is the value; for HELP that is the whole text, with
            // escapes left undecoded.
            const std::string value = space == std::string::npos ? "" : rest.substr(space + 1);
            if (!std::regex_match(name, metricName))
                out.errors.push_back(where + "bad name " + name);
            // operator[] registers the family, so a TYPE read first lets FamilyOf fold that
            // histogram's sample names.
            Family& family = out.families[name];
            if (!family.samples.empty() || closed.count(name))
                out.errors.push_back(where + "HELP or TYPE after the samples of " + name);
            std::string& slot = help ? family.help : family.type;
            if (!slot.empty())
                out.errors.push_back(where + "second HELP or TYPE for " + name);
            if (!help && !types.count(value))
                out.errors.push_back(where + "unknown type " + value);
            // On a duplicate the later value replaces the earlier one.
            slot = value;
            continue;
        }
        // Other comments and blank lines carry nothing to check.
        if (line.empty() || line[0] == '#')
            continue;
        Sample sample;
        const std::size_t brace = line.find('{');
        // The name ends at '{' or the first space; when there is neither, the whole line is the
        // name and the value check fails.
        const std::size_t nameEnd = brace != std::string::npos ? brace : line.find(' ');
        sample.name = line.substr(0, nameEnd);
        std::size_t rest = nameEnd;
        if (brace != std::string::npos) {
            // rfind, so a '}' inside a label value does not end the set early.
            const std::size_t close = line.rfind('}');
            if (close == std::string::npos ||
                !ParseLabels(line.substr(brace + 1, close - brace - 1), &sample.labels))
                out.errors.push_back(where + "bad labels: " + line);
            // Without a closing brace, rest is the line's end and the value check reports it too.
            rest = close == std::string::npos ? line.size() : close + 1;
        }
        if (!std::regex_match(sample.name, metricName))
            out.errors.push_back(where + "bad name " + sample.name);
        // The value is the token after exactly one space, up to the next space; a trailing
        // timestamp is ignored, and two spaces give an empty token that fails.
        if (rest >= line.size() || line[rest] != ' ' ||
            !ParseValue(line.substr(rest + 1, line.find(' ', rest + 1) - rest - 1), &sample.value))
            out.errors.push_back(where + "bad value: " + line);
        // Uses only the families seen so far.
        const std::string family = FamilyOf(sample.name, out.families);
        if (family != current) {
            if (!current.empty())
                closed.insert(current);
            // Example: samples of a, then b, then a: the second a finds a in closed.
            if (closed.count(family))
                out.errors.push_back(where + "samples of " + family + " apart from each other");
            current = family;
        }
        // operator[] creates a family for a sample with no TYPE, so the final pass also reports
        // its missing HELP.
        if (out.families[family].type.empty())
            out.errors.push_back(where + sample.name + " before its TYPE");
        out.families[family].samples.push_back(sample);
    }
    // std::map order puts these errors in name order.
    for (const auto& [name, family] : out.families) {
        if (family.help.empty())
            out.errors.push_back(name + " has no HELP");
        if (family.type == "counter")
            for (const Sample& sample : family.samples)
                if (!(sample.value >= 0))
                    out.errors.push_back(name + ": a counter below zero");
        if (family.type != "histogram")
            continue;
        // Sentinels: -Inf lets any finite first bound pass, -1 lets a first bucket of 0 pass, and
        // count -2 differs from inf -1 so a histogram with neither _count nor +Inf bucket is
        // reported.
        double bound = -INFINITY, cumulative = -1, inf = -1, count = -2;
        for (const Sample& sample : family.samples) {
            if (sample.name == name + "_bucket") {
                const auto le = sample.labels.find("le");
                double value = 0;
                // A missing or unparseable le counts as out of order; 0.1, 0.5, +Inf passes.
                if (le == sample.labels.end() || !ParseValue(le->second, &value) || value <= bound)
                    out.errors.push_back(name + ": bucket bounds not ascending");
                if (sample.value < cumulative)
                    out.errors.push_back(name + ": buckets not cumulative");
                // Updated even after an error, so each bucket is compared with its direct
                // predecessor.
                bound = value;
                cumulative = sample.value;
                // Only the exact text "+Inf" sets inf.
                if (le != sample.labels.end() && le->second == "+Inf")
                    inf = sample.value;
            } else if (sample.name == name + "_count") {
                count = sample.value;
            } else if (sample.name != name + "_sum") {
                out.errors.push_back(name + ": " + sample.name + " in a histogram");
            }
        }
        // No buckets at all leaves bound at -Inf and is reported here.
        if (bound != INFINITY)
            out.errors.push_back(name + ": the last bucket is not +Inf");
        // Example: buckets 2, 5, 7 with +Inf last and _count 7 pass; _count 6 fails.
        if (count != inf)
            out.errors.push_back(name + ": _count is not the +Inf bucket");
    }
    return out;
}

// One error per line, each ending in a line feed; no errors give an empty string.
inline std::string Joined(const std::vector<std::string>& errors) {
    std::string text;
    for (const std::string& error : errors)
        text += error + "\n";
    return text;
}
