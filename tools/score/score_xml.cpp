/*
 * Loads a score's XML into a pugixml document, from a plain file or from one member of a ZIP
 * archive, and answers the questions later steps ask of that tree. read_score_xml fills a ScoreXml
 * first; the lookups then search the document and hand back node handles that point into it, so
 * the document must outlive them. Numbers go through parse_score_int, and its callers decide
 * whether bad text is an error or falls back to a default.
 */
#include "score_xml.hpp"

#include <fmt/format.h>
#include <zip.h>

#include "core/env.hpp"
#include "core/json.hpp"

namespace score {

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap for a text shorter than the
  // suffix, and substr would then throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view local_name(const pugi::xml_node& node) {
  // The result is a view into the node's own name, valid only while the document keeps that name.
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::vector<pugi::xml_node> descendants(const pugi::xml_node& root, std::string_view name) {
  std::vector<pugi::xml_node> out;
  // The name becomes part of an XPath expression, so it must be a plain element name. The search
  // starts below root, and "Note" does not match <ms:Note>.
  for (const pugi::xpath_node& x : root.select_nodes(fmt::format(".//{}", name).c_str()))
    out.push_back(x.node());
  return out;
}

std::vector<pugi::xml_node> namespaced_elements(const pugi::xml_node& root, std::string_view local) {
  std::vector<pugi::xml_node> out;
  struct Walker : pugi::xml_tree_walker {
    std::string_view local;
    std::vector<pugi::xml_node>* out;
    bool for_each(pugi::xml_node& node) override {
      const std::string_view name = node.name();
      // The colon is required: <ms:Note> matches "Note", a bare <Note> does not.
      if (node.type() == pugi::node_element && name.find(':') != std::string_view::npos &&
          local_name(node) == local)
        out->push_back(node);
      // Returning false here would end the whole walk, not just skip this branch.
      return true;
    }
  } walker;
  walker.local = local;
  walker.out = &out;
  const_cast<pugi::xml_node&>(root).traverse(walker);
  return out;
}

// Looks at direct children only and, unlike namespaced_elements, accepts unprefixed names too.
// With no match it returns an empty node, which tests false.
pugi::xml_node namespaced_child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node child : node.children())
    if (child.type() == pugi::node_element && local_name(child) == local) return child;
  return {};
}

long long parse_score_int(std::string_view text, std::string_view what) {
  const std::string t = core::trim(text);
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(t, &used);
  } catch (const std::exception&) {
    // Marks a failed or overflowing conversion: npos never equals the text's length, so the check
    // below rejects it.
    used = std::string::npos;
  }
  // stoll stops at the first character it cannot use, so "12a" gives used = 2 against a length of
  // 3 and is refused.
  if (t.empty() || used != t.size())
    throw std::runtime_error(
        fmt::format("invalid literal for int() with base 10: {} ({})", core::text_literal(t), what));
  return v;
}

std::optional<long long> pitch_of(const pugi::xml_node& note) {
  const pugi::xml_node pitch = note.child("pitch");
  const std::string text = core::trim(pitch.text().get());
  // A missing or blank pitch counts as none, while other text that is not an integer throws.
  if (!pitch || text.empty()) return std::nullopt;
  return parse_score_int(text, "pitch");
}

long long score_division(const pugi::xml_document& doc) {
  for (const auto& node : descendants(doc, "Division")) {
    const std::string text = core::trim(node.text().get());
    if (!text.empty()) return parse_score_int(text, "Division");
  }
  return 480;
}

std::vector<NumberedMeasure> numbered_measures(const pugi::xml_document& doc) {
  std::vector<NumberedMeasure> out;
  long long position = 0;
  for (const auto& m : descendants(doc, "Measure")) {
    // Counts every measure, numbered or not: a third measure without a usable "no" gets 3 even if
    // the second one says 10.
    ++position;
    long long number = position;
    if (const auto no = m.attribute("no")) {
      try {
        number = parse_score_int(no.value(), "no");
      } catch (const std::runtime_error&) {
        number = position;
      }
    }
    out.push_back({m, number});
  }
  return out;
}

void read_score_xml(const fs::path& path, ScoreXml& out, std::ostream* log) {
  // Cleared first so that a reused ScoreXml does not keep an earlier archive's member name.
  out.member.clear();
  if (ends_with(path.string(), ".mscz")) {
    if (log) *log << "Detected .mscz file, extracting...\n";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, error);
      // The message is copied before zip_error_fini, which releases the text it is built from.
      const std::string message =
          fmt::format("cannot open archive {}: {}", path.string(), zip_error_strerror(&ze));
      zip_error_fini(&ze);
      throw std::runtime_error(message);
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    zip_int64_t chosen = -1;
    for (zip_int64_t i = 0; i < count && chosen < 0; ++i) {
      const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
      // The whole member path is tested, so "score" qualifies, but "Pictures/" and
      // "META-INF/container.xml" do not.
      if (ends_with(name, ".mscx") || (name.find('.') == std::string::npos && !ends_with(name, "/")))
        chosen = i;
    }
    if (chosen < 0 && count > 0) chosen = 0;
    if (chosen < 0) {
      zip_close(archive);
      throw std::runtime_error(fmt::format("archive {} is empty", path.string()));
    }
    out.member = zip_get_name(archive, static_cast<zip_uint64_t>(chosen), 0);
    if (log) *log << "Reading " << out.member << " from archive...\n";
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(chosen), 0, &st);
    // Refuses on the declared size before unpacking; the read loop checks again because the
    // archive may not state a size.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > MAX_SCORE_XML_BYTES) {
      zip_close(archive);
      throw std::runtime_error(fmt::format("archive member {} is too large", out.member));
    }
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(chosen), 0);
    std::string data;
    if (file != nullptr) {
      char buf[65536];
      zip_int64_t n;
      while ((n = zip_fread(file, buf, sizeof buf)) > 0) {
        data.append(buf, static_cast<std::size_t>(n));
        // Stops at the first chunk past the limit, so at most one buffer more than the limit is
        // held.
        if (data.size() > MAX_SCORE_XML_BYTES) break;
      }
      zip_fclose(file);
    }
    // Closed before the checks below, so their exceptions leave no archive open.
    zip_close(archive);
    if (file == nullptr) throw std::runtime_error(fmt::format("cannot read {} from the archive", out.member));
    if (data.size() > MAX_SCORE_XML_BYTES)
      throw std::runtime_error(fmt::format("archive member {} is too large", out.member));
    const auto result = out.document.load_buffer(data.data(), data.size());
    if (!result)
      throw std::runtime_error(fmt::format("invalid XML in {}: {}", out.member, result.description()));
    return;
  }
  const auto result = out.document.load_file(path.c_str());
  if (!result)
    throw std::runtime_error(fmt::format("invalid XML in {}: {}", path.string(), result.description()));
}

}  // namespace score
