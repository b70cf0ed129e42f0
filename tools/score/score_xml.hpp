// Reading MuseScore score XML: plain .mscx files and .mscz ZIP archives,
// and the element lookups the conversion and the listings share (local
// names of prefixed elements, descendants, measures with their numbers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace score {

namespace fs = std::filesystem;

// Largest archive member the reader unpacks.
inline constexpr std::uint64_t MAX_SCORE_XML_BYTES = 256u * 1024u * 1024u;

struct ScoreXml {
  pugi::xml_document document;
  std::string member;  // archive member read, empty for a plain .mscx
};

// Reads the score XML; for a .mscz, from its first member ending in .mscx or
// without a "." (the first member when none qualifies). With `log`, prints
// the archive messages. Throws std::runtime_error.
void read_score_xml(const fs::path& path, ScoreXml& out, std::ostream* log = nullptr);

bool ends_with(std::string_view text, std::string_view suffix);

// Returns an element's local name ("Note" for "ms:Note").
std::string_view local_name(const pugi::xml_node& node);
// Returns every descendant element called `name`, in document order.
std::vector<pugi::xml_node> descendants(const pugi::xml_node& root, std::string_view name);
// Returns the elements in a prefixed (namespaced) form, e.g. <ms:Note>.
std::vector<pugi::xml_node> namespaced_elements(const pugi::xml_node& root, std::string_view local);
// Returns the first child element whose local name is `local`.
pugi::xml_node namespaced_child(const pugi::xml_node& node, std::string_view local);

// Parses an integer the way the score is read: surrounding blanks allowed.
// Throws std::runtime_error naming `what`.
long long parse_score_int(std::string_view text, std::string_view what);
// Returns a note's pitch, or nothing when it has none.
std::optional<long long> pitch_of(const pugi::xml_node& note);
// Returns the score's ticks per quarter note (480 when it names none).
long long score_division(const pugi::xml_document& doc);

struct NumberedMeasure {
  pugi::xml_node node;
  long long number;
};
// Returns the measures in order with their "no" attribute (their position
// when it is missing or not a number).
std::vector<NumberedMeasure> numbered_measures(const pugi::xml_document& doc);

}  // namespace score
