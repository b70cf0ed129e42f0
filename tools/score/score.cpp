/*
 * Turns a MuseScore score, plain XML or zipped, into a list of pitch names, a list with positions,
 * or a MIDI file. read_score_xml loads the document, small helpers pick measures, chords and notes
 * out of it, and the extraction functions write the results. MIDI tries the external program first
 * unless a measure range is given, and falls back to the XML. Node handles point into the loaded
 * document, which must stay alive while they are used. The listings print failures and return
 * nothing, while the MIDI route throws.
 */
#include "score.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "midi/midi_file.hpp"
#include "midi/numbers.hpp"
#include "midi/payload.hpp"

// The environment of this process, which POSIX leaves to the program to declare; run_program
// copies it for the child.
extern char** environ;

namespace score {
namespace {

const std::string RULE60_DASH(60, '-');
const std::string RULE60_EQ(60, '=');
const std::string RULE50_EQ(50, '=');

// The length is tested first because the subtraction would wrap for a suffix longer than the text.
// The comparison is case-sensitive.
bool _ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Local name of an element ("Note" for "ms:Note").
std::string_view _local(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Finds elements at any depth below root, not root itself, through an XPath query. The name has to
// match as written, so "Note" does not find "ms:Note"; _namespaced is there for that. Callers
// number measures and advance time in the order returned here.
std::vector<pugi::xml_node> _descendants(const pugi::xml_node& root, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (const pugi::xpath_node& x : root.select_nodes(fmt::format(".//{}", name).c_str()))
    out.push_back(x.node());
  return out;
}

// Elements in a prefixed (namespaced) form, e.g. <ms:Note>.
std::vector<pugi::xml_node> _namespaced(const pugi::xml_node& root, std::string_view local) {
  std::vector<pugi::xml_node> out;
  // A local struct cannot capture the variables around it, so the wanted name and the result list
  // are handed over as members. Returning true from for_each keeps the walk going through the
  // whole tree.
  struct Walker : pugi::xml_tree_walker {
    std::string_view local;
    std::vector<pugi::xml_node>* out;
    bool for_each(pugi::xml_node& node) override {
      const std::string_view name = node.name();
      if (node.type() == pugi::node_element && name.find(':') != std::string_view::npos &&
          _local(node) == local)
        out->push_back(node);
      return true;
    }
  } walker;
  walker.local = local;
  walker.out = &out;
  // traverse is not a const member in pugixml, hence the cast; the walker only reads the nodes it
  // visits.
  const_cast<pugi::xml_node&>(root).traverse(walker);
  return out;
}

// Looks at direct children only and takes the first match, with or without a prefix. Without a
// match it returns a null node, which tests as false.
pugi::xml_node _namespaced_child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node child : node.children())
    if (child.type() == pugi::node_element && _local(child) == local) return child;
  return {};
}

// Parses an integer the way the score is read: surrounding blanks allowed.
long long _int(std::string_view text, std::string_view what) {
  const std::string t = core::trim(text);
  // Counts the characters stoll consumed, so that trailing text is refused: "12a" consumes 2 of 3.
  // When stoll throws, for text that is no number or one out of range, npos makes the comparison
  // fail and leads to the same error.
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(t, &used);
  } catch (const std::exception&) {
    used = std::string::npos;
  }
  if (t.empty() || used != t.size())
    throw std::runtime_error(
        fmt::format("invalid literal for int() with base 10: {} ({})", core::py_repr(t), what));
  return v;
}

// A missing or blank pitch gives nothing and the note is skipped, but text that is not an integer
// throws and ends the whole extraction.
std::optional<long long> _pitch_of(const pugi::xml_node& note) {
  const pugi::xml_node pitch = note.child("pitch");
  const std::string text = core::trim(pitch.text().get());
  if (!pitch || text.empty()) return std::nullopt;
  return _int(text, "pitch");
}

// Ticks per quarter note: the first Division element that is not blank decides, and 480 stands in
// when there is none. Zero is passed on as read, so code that divides by the result has to check
// it.
long long _division(const pugi::xml_document& doc) {
  for (const auto& node : _descendants(doc, "Division")) {
    const std::string text = core::trim(node.text().get());
    if (!text.empty()) return _int(text, "Division");
  }
  return 480;
}

// A measure with the number that ranges and position texts refer to. The node is a handle, valid
// as long as its document.
struct NumberedMeasure {
  pugi::xml_node node;
  long long number;
};

// The count runs through the whole document and is not affected by "no" attributes. Three measures
// of which the second has no="10" are numbered 1, 10 and 3.
std::vector<NumberedMeasure> _measures(const pugi::xml_document& doc) {
  std::vector<NumberedMeasure> out;
  long long position = 0;
  for (const auto& m : _descendants(doc, "Measure")) {
    ++position;
    long long number = position;
    if (const auto no = m.attribute("no")) {
      // An unreadable measure number falls back to the position, unlike a bad pitch or duration,
      // which ends the extraction.
      try {
        number = _int(no.value(), "no");
      } catch (const std::runtime_error&) {
        number = position;
      }
    }
    out.push_back({m, number});
  }
  return out;
}

// Drops only the last extension, so "a.b.mscx" gives "a.b".
std::string _base_name(const fs::path& path) {
  return path.stem().string();
}

// The pair holds the text directory first and the MIDI directory second; extract_midi_from_mscx
// takes the other half.
fs::path _text_output_dir() {
  return core::output_dirs().first;
}

// Replaces an existing file. Binary mode keeps the line ends as a bare newline on every platform.
// A stream that could not be opened is in a failed state, so the test after the loop reports that
// too.
void _write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& line : lines)
    out << line << "\n";
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

// Has to be called from inside a catch handler, since it takes the failure from
// std::current_exception. The prefix lets a caller put a blank line in front.
void _print_failure(std::ostream& out, const std::string& prefix) {
  const auto failure = std::current_exception();
  out << prefix << "Error processing file: " << core::failure_message(failure) << "\n";
  out << core::describe_failure(failure) << "\n";
}

// Reads one line; nothing when the input has ended.
std::optional<std::string> _ask(std::istream& in, std::ostream& out, std::string_view prompt) {
  out << prompt << std::flush;
  std::string line;
  if (!std::getline(in, line)) {
    out << "\n";
    return std::nullopt;
  }
  return line;
}

// Trimming comes before the quotes are removed, so blanks inside the quotes stay part of the path.
std::string _unquote(std::string text) {
  text = core::trim(text);
  for (char q : {'"', '\''}) {
    if (text.size() >= 2 && text.front() == q && text.back() == q) text = text.substr(1, text.size() - 2);
  }
  return text;
}

// Asks for the score path, unquotes it and checks that it exists; prints the
// refusal and returns nothing when it does not (or when input has ended).
std::optional<std::string> _ask_score_path(std::istream& in, std::ostream& out, std::string_view prompt,
                                           std::string_view extension_warning) {
  const auto answer = _ask(in, out, prompt);
  if (!answer) {
    out << "\nError: no file path given (standard input ended).\n";
    return std::nullopt;
  }
  const std::string path = _unquote(*answer);
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) {
    out << "\nError: File not found: " << path << "\n";
    return std::nullopt;
  }
  if (!_ends_with(path, ".mscx") && !_ends_with(path, ".mscz")) out << extension_warning;
  return path;
}

// Writes an element's attributes as a Python dict literal.
std::string _attributes_repr(const pugi::xml_node& node) {
  std::string out = "{";
  bool first = true;
  for (const auto& a : node.attributes()) {
    out += (first ? "" : ", ") + core::py_repr(a.name()) + ": " + core::py_repr(a.value());
    first = false;
  }
  return out + "}";
}

}  // namespace

// The file extension alone decides between the archive and the plain route. With a null log
// nothing is printed. Every failure detected here is thrown as a runtime_error naming the file or
// the archive member. Loading replaces what the document held, so node handles from an earlier
// load are no longer valid.
void read_score_xml(const fs::path& path, ScoreXml& out, std::ostream* log) {
  // Stays empty for a plain file, so a reused object does not keep the member name of an earlier
  // archive.
  out.member.clear();
  if (_ends_with(path.string(), ".mscz")) {
    if (log) *log << "Detected .mscz file, extracting...\n";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
      // A failed zip_open leaves no archive to ask, only a code, so the text comes from a
      // temporary error object. It is copied into message before zip_error_fini releases that
      // object.
      zip_error_t ze;
      zip_error_init_with_code(&ze, error);
      const std::string message =
          fmt::format("cannot open archive {}: {}", path.string(), zip_error_strerror(&ze));
      zip_error_fini(&ze);
      throw std::runtime_error(message);
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    zip_int64_t chosen = -1;
    // Takes the first entry that ends in .mscx, or that has no dot in its whole name and is not a
    // directory. From "META-INF/", "META-INF/container.xml" and "a.mscx" the third is chosen.
    for (zip_int64_t i = 0; i < count && chosen < 0; ++i) {
      const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
      if (_ends_with(name, ".mscx") || (name.find('.') == std::string::npos && !_ends_with(name, "/")))
        chosen = i;
    }
    // With no match the first entry is tried, so chosen stays negative only for an archive without
    // entries.
    if (chosen < 0 && count > 0) chosen = 0;
    if (chosen < 0) {
      zip_close(archive);
      throw std::runtime_error(fmt::format("archive {} is empty", path.string()));
    }
    out.member = zip_get_name(archive, static_cast<zip_uint64_t>(chosen), 0);
    if (log) *log << "Reading " << out.member << " from archive...\n";
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(chosen), 0, &st);
    // A size stated in the archive allows a refusal before anything is unpacked. It may be absent,
    // which is why the read loop also counts the bytes it really gets.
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
        // Ends the read at most one buffer past the limit, which bounds the memory used; the size
        // test after closing then throws.
        if (data.size() > MAX_SCORE_XML_BYTES) break;
      }
      zip_fclose(file);
    }
    // Closed before the checks that follow, so that none of their exceptions leaves the archive
    // open.
    zip_close(archive);
    if (file == nullptr) throw std::runtime_error(fmt::format("cannot read {} from the archive", out.member));
    if (data.size() > MAX_SCORE_XML_BYTES)
      throw std::runtime_error(fmt::format("archive member {} is too large", out.member));
    // load_buffer parses a copy of its own, so the document stays valid after data is gone.
    const auto result = out.document.load_buffer(data.data(), data.size());
    if (!result)
      throw std::runtime_error(fmt::format("invalid XML in {}: {}", out.member, result.description()));
    return;
  }
  const auto result = out.document.load_file(path.c_str());
  if (!result)
    throw std::runtime_error(fmt::format("invalid XML in {}: {}", path.string(), result.description()));
}

std::optional<fs::path> find_musescore_exe() {
  // Stays empty on platforms other than macOS and Windows, where the search goes straight to the
  // PATH.
  std::vector<fs::path> fixed;
  if constexpr (core::IS_MACOS) {
    fixed = {"/Applications/MuseScore 4.app/Contents/MacOS/mscore",
             "/Applications/MuseScore 4.app/Contents/MacOS/MuseScore4",
             "/Applications/MuseScore.app/Contents/MacOS/mscore"};
  } else if constexpr (core::IS_WINDOWS) {
    fixed = {R"(C:\Program Files\MuseScore 4\bin\MuseScore4.exe)",
             R"(C:\Program Files (x86)\MuseScore 4\bin\MuseScore4.exe)",
             R"(C:\Program Files\MuseScore 3\bin\MuseScore3.exe)",
             R"(C:\Program Files (x86)\MuseScore 3\bin\MuseScore3.exe)"};
  }
  for (const auto& p : fixed)
    if (fs::exists(p)) return p;
  const std::string path = core::env_or("PATH", "");
  // Names form the outer loop, so the order of names outweighs the order of directories: an mscore
  // in the last directory wins over a MuseScore4 in the first.
  for (const char* name :
       {"mscore", "MuseScore4", "MuseScore3", "MuseScore4.exe", "MuseScore3.exe", "mscore3", "musescore3"}) {
    std::size_t begin = 0;
    while (begin <= path.size()) {
      // At the last directory find returns npos and min turns it into the length, after which
      // begin passes the end and the loop stops. "/a::/b" gives "/a", an empty entry that is
      // skipped, and "/b", with begin going 0, 3, 4, 7.
      const std::size_t end = std::min(path.find(':', begin), path.size());
      const std::string dir = path.substr(begin, end - begin);
      begin = end + 1;
      if (dir.empty()) continue;
      const fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      // Directories usually carry the execute bit too, so access alone would accept one; the test
      // for a regular file rules that out.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<int> run_program(const fs::path& program, const std::vector<std::string>& args,
                               std::optional<int> timeout_seconds) {
  // Environment and arguments are built before the fork. In a process with several threads the
  // child may safely make only simple system calls until execve, so it must not allocate memory.
  std::vector<std::string> env_storage;
  // Without DISPLAY an inherited QT_QPA_PLATFORM is left out, so that the offscreen setting, when
  // it is added below, is the only one the child sees.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("QT_QPA_PLATFORM=", 0) != 0 || core::get_env("DISPLAY"))
      env_storage.emplace_back(*e);
  const bool headless = !core::get_env("DISPLAY") && !core::get_env("WAYLAND_DISPLAY");
  if (headless) env_storage.emplace_back("QT_QPA_PLATFORM=offscreen");
  // The pointers are collected only after env_storage is complete, since a growing vector moves
  // its strings and would leave earlier pointers dangling. The same holds for argv. execve needs a
  // null pointer at the end of both arrays.
  std::vector<char*> envp;
  for (auto& e : env_storage)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program path doubles as the first argument. execve does not search the PATH, so it has to
  // be a usable path and not a bare name. Each argument reaches the program as it is, blanks
  // included, with no quoting needed.
  std::vector<std::string> argv_storage{program.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Input comes from /dev/null as well, so a program that reads gets end of file at once and
    // does not wait. If execve fails, _exit leaves without running the exit handlers or flushing
    // the stream buffers inherited from the parent.
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Without a timeout the deadline is already due, but it is not consulted: waitpid then blocks
  // and returns either the child or an error, and both leave the loop first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds.value_or(0));
  int status = 0;
  while (true) {
    // With WNOHANG the call returns 0 while the child is still running, and the loop looks again
    // after 20 ms. Past the deadline the child is killed and waited for once more, so that it does
    // not remain as a zombie.
    const pid_t done = ::waitpid(pid, &status, timeout_seconds ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status)) return std::nullopt;
  // The child uses 127 to tell that execve failed. A program that itself exits with 127 is
  // reported in the same way.
  if (WEXITSTATUS(status) == 127) return std::nullopt;
  return WEXITSTATUS(status);
}

// Without an output path the file goes to the MIDI directory under the score's name, "song.mscz"
// becoming "song.mid". Failures on the XML route and while preparing the directory come out as a
// runtime_error starting with "Failed to extract MIDI". A failing external program is not an
// error, it only leads to the XML route.
fs::path extract_midi_from_mscx(const fs::path& score_path, std::optional<fs::path> output_path,
                                std::optional<MeasureRange> measure_range) {
  const fs::path midi_dir = core::output_dirs().second;
  fs::path out;
  try {
    fs::create_directories(midi_dir);
    out = output_path ? *output_path : midi_dir / fs::path(score_path.filename()).replace_extension(".mid");
  } catch (const std::exception& exc) {
    throw std::runtime_error(fmt::format("Failed to extract MIDI: {}", exc.what()));
  }
  // The program is given no measure selection, so a range has to be cut from the XML.
  if (!measure_range) {
    if (const auto exe = find_musescore_exe()) {
      const auto exported = [&] {
        std::error_code ec;
        return fs::exists(out, ec);
      };
      // An empty result does not equal 0, so a timeout or a failed start counts as failure just
      // like a nonzero exit code. The output file has to exist as well.
      const auto first =
          run_program(*exe, {"-o", out.string(), score_path.string()}, MUSESCORE_TIMEOUT_SECONDS);
      if (first == 0 && exported()) return out;
      // Second attempt with the score before the option, this time without a time limit.
      const auto second = run_program(*exe, {score_path.string(), "-o", out.string()}, std::nullopt);
      if (second == 0 && exported()) return out;
    }
  }
  try {
    ScoreXml xml;
    read_score_xml(score_path, xml);
    const long long division = _division(xml.document);
    // Four quarter notes whatever the time signature says, 1920 ticks for a Division of 480.
    const long long bar = 4 * division;
    long long range_offset = 0;
    std::vector<pugi::xml_node> selected;
    for (const auto& m : _measures(xml.document)) {
      if (!measure_range) {
        selected.push_back(m.node);
      } else if (m.number >= measure_range->first && m.number <= measure_range->second) {
        selected.push_back(m.node);
      } else if (m.number < measure_range->first) {
        // One bar for each measure numbered below the range: with a Division of 480, a range
        // starting at measure 3 after measures 1 and 2 gives 3840. Measures above the range are
        // dropped.
        range_offset += bar;
      }
    }
    struct ScoreNote {
      long long start, duration, pitch;
    };
    std::vector<ScoreNote> notes;
    // Start of the current measure in output time, which begins at 0 with the first selected
    // measure, also when a range is given.
    long long clip = 0;
    for (const auto& measure : selected) {
      long long running = 0;
      for (const auto& chord : _descendants(measure, "Chord")) {
        long long position = running;
        if (const auto tick = chord.attribute("tick")) {
          const long long t = _int(tick.value(), "tick");
          position = t < bar ? t : t - range_offset;
        }
        // A chord without a duration element counts as one quarter note. All notes of a chord
        // share its start and duration.
        long long duration = division;
        if (const auto d = chord.child("duration")) duration = _int(d.text().get(), "duration");
        for (const auto& note : chord.children("Note"))
          if (const auto pitch = _pitch_of(note)) notes.push_back({clip + position, duration, *pitch});
        // The maximum keeps a chord that ends earlier from pulling time back: with running at 960,
        // a chord at 0 lasting 480 leaves it at 960.
        running = std::max(running, position + duration);
      }
      // The next measure starts where the last chord ended; a measure without chords takes a full
      // bar.
      clip += running > 0 ? running : bar;
    }
    // The stable sort keeps document order among notes that start together.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const ScoreNote& a, const ScoreNote& b) { return a.start < b.start; });
    // Positions are in the score's Division units; the file has 480 per
    // quarter note, so they are scaled.
    core::Json objects = core::Json::array();
    // A Division of 240 gives 2.0, so a quarter note of 240 becomes 480. The test avoids dividing
    // by zero.
    const double scale = division > 0 ? 480.0 / static_cast<double>(division) : 1.0;
    for (const auto& n : notes) {
      objects.push_back(
          core::Json{{"pitch", n.pitch},
                     {"start", midi::round_half_even(static_cast<double>(n.start) * scale)},
                     {"duration", midi::round_half_even(static_cast<double>(n.duration) * scale)},
                     {"velocity", 64}});
    }
    midi::MidiFile file;
    file.type = 1;
    // Has to stay equal to the 480 in scale, or all timings would be stretched.
    file.ticks_per_beat = 480;
    file.tracks.push_back(midi::note_objects_to_midi_track(objects, 60'000'000 / DEFAULT_MIDI_TEMPO));
    midi::save_midi_file(file, out);
    return out;
  } catch (const std::exception& exc) {
    throw std::runtime_error(fmt::format("Failed to extract MIDI: {}", exc.what()));
  }
}

// The listings name their pitches through this function, so the naming style is chosen in one
// place.
std::string get_pitch_name(int pitch) {
  return midi::midi_note_name(pitch, midi::PitchNaming::ableton);
}

// Returns nothing after a failure, which is printed to out, and an empty list when the score has
// no readable pitch; in both cases no summary of a written file appears. With debug the structure
// and the first five notes are printed too.
std::optional<std::vector<std::string>> extract_pitches_from_mscx(const fs::path& path, std::ostream& out,
                                                                  bool debug) {
  try {
    ScoreXml xml;
    read_score_xml(path, xml, debug ? &out : nullptr);
    const pugi::xml_node root = xml.document.document_element();
    if (debug) {
      out << "\nRoot tag: " << root.name() << "\n";
      out << "Root attributes: " << _attributes_repr(root) << "\n";
      out << "\nXML Structure (first 20 elements):\n";
      int shown = 0;
      for (const pugi::xpath_node& x : xml.document.select_nodes("//*")) {
        // Breaks on the 21st element, after 20 have been shown.
        if (shown++ == 20) break;
        const std::string text = core::trim(x.node().child_value());
        out << "  " << x.node().name() << ": " << (text.empty() ? "" : text.substr(0, 50)) << "\n";
      }
    }
    std::vector<std::string> pitches;
    const auto record = [&](long long pitch, const char* how) {
      const std::string name = get_pitch_name(static_cast<int>(pitch));
      if (debug && pitches.size() < 5)
        out << "Found note (" << how << "): " << name << " (MIDI: " << pitch << ")\n";
      pitches.push_back(name);
    };
    // Three passes, each run only if the ones before found nothing: notes directly in chords,
    // notes anywhere, then prefixed elements. Running them together would list notes twice, since
    // the second also finds those inside chords.
    for (const auto& chord : _descendants(xml.document, "Chord"))
      for (const auto& note : chord.children("Note"))
        if (const auto p = _pitch_of(note)) record(*p, "Chord/Note/pitch");
    if (pitches.empty())
      for (const auto& note : _descendants(xml.document, "Note"))
        if (const auto p = _pitch_of(note)) record(*p, "Note/pitch");
    if (pitches.empty())
      for (const auto& note : _namespaced(root, "Note"))
        if (const auto pitch = _namespaced_child(note, "pitch");
            pitch && !core::trim(pitch.text().get()).empty())
          record(_int(pitch.text().get(), "pitch"), "Note/pitch");
    if (debug) {
      out << "\n" << RULE50_EQ << "\n";
      if (!pitches.empty()) {
        out << "Successfully extracted " << pitches.size() << " pitches!\n";
      } else {
        out << "No pitches found. Checking for Note elements...\n";
        out << "Found " << _descendants(xml.document, "Note").size() << " Note elements\n";
        out << "Found " << _descendants(xml.document, "Chord").size() << " Chord elements\n";
      }
    }
    if (!pitches.empty()) {
      const fs::path file = _text_output_dir() / (_base_name(path) + "_pitches.txt");
      _write_lines(file, pitches);
      out << "Extracted " << pitches.size() << " pitches to: " << file.string() << "\n";
    }
    return pitches;
  } catch (...) {
    _print_failure(out, "");
    return std::nullopt;
  }
}

// Works out a measure number, a beat and an absolute tick for each note. Unlike the MIDI route, it
// advances by the nominal length of a measure and not by where its chords end, and it keeps
// positions counted from the start of the score when a range is given.
std::optional<PositionListing> extract_pitches_with_position_from_mscx(
    const fs::path& path, std::ostream& out, bool debug, std::optional<MeasureRange> measure_range) {
  try {
    ScoreXml xml;
    read_score_xml(path, xml, &out);
    const pugi::xml_node root = xml.document.document_element();
    const long long division = _division(xml.document);
    const auto measures = _measures(xml.document);
    if (debug) {
      out << "Division (ticks per quarter note): " << division << "\n";
      out << "\nRoot tag: " << root.name() << "\n";
      out << "Root attributes: " << _attributes_repr(root) << "\n";
      out << "Found " << measures.size() << " measures\n";
    }
    // Measure length in ticks from the first TimeSig in the measure that has both parts, else four
    // quarter notes. With a Division of 480, 3/4 gives 3 * 480 * 4 / 4 = 1440, and 6/8 also gives
    // 1440. A negative numerator is rounded down, where plain C++ division would round towards
    // zero.
    const auto length_of = [&](const pugi::xml_node& measure) {
      for (const auto& sig : _descendants(measure, "TimeSig")) {
        const auto n = sig.child("sigN");
        const auto d = sig.child("sigD");
        if (n && d) {
          const long long den = _int(d.text().get(), "sigD");
          if (den == 0) throw std::runtime_error("time signature with denominator 0");
          const long long num = _int(n.text().get(), "sigN") * division * 4;
          return num >= 0 ? num / den : -((-num + den - 1) / den);
        }
      }
      return 4 * division;
    };
    std::vector<NumberedMeasure> kept;
    long long clip = 0;
    // Until the first measure of the range turns up, the lengths of skipped measures are added to
    // clip. For measures of 1920 ticks and a range starting at 3, clip begins at 3840.
    bool start_found = !measure_range;
    for (const auto& m : measures) {
      if (measure_range) {
        if (!start_found && m.number >= measure_range->first) start_found = true;
        if (!start_found) clip += length_of(m.node);
        if (m.number < measure_range->first || m.number > measure_range->second) continue;
      }
      kept.push_back(m);
    }
    if (measure_range && debug)
      out << "Filtering to measures " << measure_range->first << "-" << measure_range->second << ": "
          << kept.size() << " measures found\n";
    const auto position_text = [&](long long measure, long long offset) {
      // Beats are quarter notes counted from 1, whatever the time signature: offset 720 with a
      // Division of 480 is 720 / 480 + 1, written as 2.50.
      const double beat = division != 0 ? static_cast<double>(offset) / static_cast<double>(division) + 1 : 1;
      return fmt::format("M{}:{:.2f}", measure, beat);
    };
    PositionListing listing;
    for (const auto& m : kept) {
      const long long start = clip;
      const long long length = length_of(m.node);
      long long running = 0;
      const auto chords = _descendants(m.node, "Chord");
      for (const auto& chord : chords) {
        long long position = start + running;
        if (const auto tick = chord.attribute("tick")) {
          const long long t = _int(tick.value(), "tick");
          // A tick smaller than the measure length is an offset within the measure, a larger one
          // is already absolute. With start 3840 and length 1920, ticks 480 and 4320 both end up
          // at 4320.
          position = t < length ? start + t : t;
        }
        const auto duration = chord.child("duration");
        // A later tick moves running forward, so that a following chord without a tick comes after
        // this one: tick 960 with duration 480 leaves running at 1440.
        if (duration) running = std::max(running, position - start);
        for (const auto& note : chord.children("Note")) {
          if (const auto p = _pitch_of(note)) {
            PositionedPitch pp{get_pitch_name(static_cast<int>(*p)),
                               position_text(m.number, position - start), position};
            if (debug && listing.notes.size() < 5)
              out << "Found note: " << pp.name << " at " << pp.position << " (tick: " << position << ")\n";
            listing.notes.push_back(std::move(pp));
          }
        }
        // Time passes even when the chord gave no readable pitch.
        running += duration ? _int(duration.text().get(), "duration") : division;
      }
      // Notes outside chords are laid one after another, a quarter note each; those without a
      // pitch take no time.
      if (chords.empty()) {
        for (const auto& note : _descendants(m.node, "Note")) {
          if (const auto p = _pitch_of(note)) {
            PositionedPitch pp{get_pitch_name(static_cast<int>(*p)), position_text(m.number, running),
                               start + running};
            if (debug && listing.notes.size() < 5)
              out << "Found note: " << pp.name << " at " << pp.position << "\n";
            listing.notes.push_back(std::move(pp));
            running += division;
          }
        }
      }
      clip += length;
    }
    // Here nothing is known about time, so the position reads "M?:?" and the tick stays empty.
    if (listing.notes.empty()) {
      out << "Trying fallback approach...\n";
      for (const auto& chord : _descendants(xml.document, "Chord"))
        for (const auto& note : chord.children("Note"))
          if (const auto p = _pitch_of(note)) {
            if (debug && listing.notes.size() < 5)
              out << "Found note (fallback): " << get_pitch_name(static_cast<int>(*p)) << "\n";
            listing.notes.push_back({get_pitch_name(static_cast<int>(*p)), "M?:?", std::nullopt});
          }
      if (listing.notes.empty())
        for (const auto& note : _namespaced(root, "Note"))
          if (const auto pitch = _namespaced_child(note, "pitch");
              pitch && !core::trim(pitch.text().get()).empty())
            listing.notes.push_back(
                {get_pitch_name(static_cast<int>(_int(pitch.text().get(), "pitch"))), "M?:?", std::nullopt});
    }
    if (debug) {
      out << "\n" << RULE50_EQ << "\n";
      if (!listing.notes.empty()) {
        out << "Successfully extracted " << listing.notes.size() << " notes with positions!\n";
      } else {
        out << "No notes found. Checking for Note elements...\n";
        out << "Found " << _descendants(xml.document, "Note").size() << " Note elements\n";
        out << "Found " << _descendants(xml.document, "Chord").size() << " Chord elements\n";
      }
    }
    // The path is unset in this case, so callers have to check for notes before using it.
    if (listing.notes.empty()) return listing;
    const fs::path dir = _text_output_dir();
    const std::string filename = _base_name(path) + "_pitches_with_position.txt";
    const fs::path file = dir / filename;
    if (debug) {
      out << "DEBUG: Saving to OUTPUT_DIR: " << dir.string() << "\n";
      out << "DEBUG: Filename: " << filename << "\n";
      out << "DEBUG: Full output path: " << file.string() << "\n";
    }
    std::vector<std::string> lines;
    // The tick column is left out for notes from the fallback.
    for (const auto& n : listing.notes)
      lines.push_back(n.tick ? fmt::format("{}\t{}\t(tick: {})", n.name, n.position, *n.tick)
                             : fmt::format("{}\t{}", n.name, n.position));
    _write_lines(file, lines);
    out << "Extracted " << listing.notes.size() << " notes to: " << file.string() << "\n";
    // Set only after the write has succeeded.
    listing.path = file;
    return listing;
  } catch (...) {
    _print_failure(out, "");
    return std::nullopt;
  }
}

int run_pitches_tool(std::istream& in, std::ostream& out) {
  out << RULE60_DASH << "\nMuseScore pitch extractor: pitch names or MIDI\n" << RULE60_DASH << "\n\n";
  const auto asked = _ask_score_path(in, out, "Enter the path to MuseScore file (.mscx or .mscz): ",
                                     "\nWarning: File doesn't have .mscx or .mscz extension...\n");
  if (!asked) return 1;
  const std::string& path = *asked;
  out << "\nOutput format:\n1. Text (pitch names)\n2. MIDI\n";
  // If input ends at this question the tool still goes on and lists the pitches as text.
  const std::string choice = core::trim(_ask(in, out, "Select format (1 or 2, default: 1): ").value_or(""));
  out << "\nProcessing: " << path << "\n\n";
  if (choice == "2") {
    try {
      const fs::path written = extract_midi_from_mscx(path);
      out << "\n"
          << RULE60_DASH << "\nMIDI extraction complete!\nMIDI file saved to: " << written.string() << "\n";
      return 0;
    } catch (...) {
      _print_failure(out, "\n");
      return 1;
    }
  }
  const auto pitches = extract_pitches_from_mscx(path, out, true);
  if (!pitches || pitches->empty()) {
    out << "\nNo pitches extracted.\n";
    return 1;
  }
  out << "\n"
      << RULE60_DASH << "\nExtraction complete!\nTotal notes extracted: " << pitches->size()
      << "\n\nFirst 20 pitches:\n";
  for (std::size_t i = 0; i < pitches->size() && i < 20; ++i)
    out << "  " << i + 1 << ". " << (*pitches)[i] << "\n";
  if (pitches->size() > 20) out << "  ... and " << pitches->size() - 20 << " more\n";
  // The listing returns no path, so the name is built again here and has to match the one in
  // extract_pitches_from_mscx.
  out << "\nNotes saved to: " << (_text_output_dir() / (_base_name(path) + "_pitches.txt")).string() << "\n";
  return 0;
}

int run_pitches_with_position_tool(std::istream& in, std::ostream& out) {
  out << RULE60_EQ << "\nMuseScore pitch extractor with measure and beat positions\n" << RULE60_EQ << "\n\n";
  const auto asked =
      _ask_score_path(in, out, "Enter the path to your MuseScore file (.mscx or .mscz): ",
                      "\nWarning: File doesn't have .mscx or .mscz extension. Continuing anyway...\n");
  if (!asked) return 1;
  const std::string& path = *asked;
  out << "\nProcessing: " << path << "\n" << RULE60_DASH << "\n";
  const auto listing = extract_pitches_with_position_from_mscx(path, out, true);
  // A failure and a score without notes end alike, with exit code 1; past this point listing->path
  // is set.
  if (!listing || listing->notes.empty()) {
    out << "\nNo notes extracted. Please check the debug output above.\n";
    return 1;
  }
  const auto& notes = listing->notes;
  out << "\n"
      << RULE60_EQ << "\nExtraction complete!\nTotal notes extracted: " << notes.size()
      << "\n\nFirst 20 notes (Pitch | Position):\n";
  for (std::size_t i = 0; i < notes.size() && i < 20; ++i)
    out << "  " << i + 1 << ". " << notes[i].name << " | " << notes[i].position << "\n";
  if (notes.size() > 20) out << "  ... and " << notes.size() - 20 << " more\n";
  out << "\nNotes saved to: " << listing->path->string()
      << "\nFormat: Pitch | Measure:Beat | (tick position)\n";
  return 0;
}

}  // namespace score
