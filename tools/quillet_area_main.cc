// The entry of quillet-area: picks the command, reads its options and runs it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "msgbase/version.h"
#include "tools/quillet_area.h"

namespace quillet {

const CommandInfo COMMANDS[] = {
    {"list", run_list, "AREA",
     "a line per message: number, UID, date, names, subject",
     "  --json     one JSON object per message instead\n"
     "  --zone Z   as for show\n",
     OPTION_JSON | OPTION_ZONE},
    {"show", run_show, "AREA N...",
     "header, control lines and text of each message N",
     "  --json     one JSON object per message instead\n"
     "  --raw      write the stored text bytes unchanged, nothing else\n"
     "  --zone Z   zone of *.MSG addresses that no INTL line gives "
     "(default:\n"
     "             the zone of the message's MSGID line, else 0)\n",
     OPTION_JSON | OPTION_RAW | OPTION_ZONE},
    {"kill", run_kill, "AREA N...",
     "delete messages N, from the highest number to the lowest", "",
     0},
    {"hwm", run_hwm, "AREA [N]",
     "show the high-water mark, or set it to N (0 clears it)",
     "  --force    in a *.MSG area, let the mark replace an ordinary "
     "message 1\n",
     OPTION_FORCE},
    {"create", run_create, "AREA",
     "make an empty area (*.MSG, --squish: a Squish pair, --jam: JAM files)",
     "  --force    re-create a Squish or JAM area that exists (its messages\n"
     "             are lost)\n"
     "  --limit N  a Squish area keeps at most N messages (0: no limit)\n"
     "  --skip K   and its purge never deletes the first K of them\n",
     OPTION_FORCE | OPTION_LIMIT},
    {"check", run_check, "AREA",
     "verify the area's format; print each problem, or \"ok\"", "",
     0},
    {"limit", run_limit, "AREA",
     "show or change a Squish area's message limit and skip",
     "  --limit N  keep at most N messages (0: no limit, and no skip)\n"
     "  --skip K   the purge never deletes the first K messages\n",
     OPTION_LIMIT},
    {"repair", run_repair, "AREA",
     "rebuild a damaged Squish area from the frames it can read, or mend "
     "a JAM area", "",
     0},
    {"pack", run_pack, "AREA",
     "remove a JAM area's deleted messages, keeping every number", "",
     0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

namespace {

constexpr const char* COMMON_OPTIONS =
    "  --squish   the area is a Squish area (AREA.sqd and AREA.sqi)\n"
    "  --jam      the area is a JAM area (AREA.jhr, .jdt, .jdx and .jlr)\n"
    "  --msg      the area is a *.MSG directory\n"
    "  --echo     the area is a *.MSG echo area (message 1 holds the mark)\n"
    "  --help     this help\n";

}  // namespace

void print_usage(FILE* stream) {
  std::fputs("usage: quillet-area COMMAND AREA [arguments] [options]\n"
             "       quillet-area --version\n\n"
             "commands:\n",
             stream);
  for (const CommandInfo* c = COMMANDS; c->name != nullptr; ++c) {
    std::fprintf(stream, "  %-7s %-10s %s\n", c->name, c->synopsis,
                 c->summary);
  }
  std::fputs("\nWithout --squish, --jam, --msg or --echo the type is found on "
             "disk.\n"
             "\"quillet-area COMMAND --help\" describes one command.\n"
             "Exit status: 0 done (check: area sound), 1 failed (check: "
             "problems found),\n2 the area cannot be opened, 3 wrong command "
             "line.\n",
             stream);
}

void print_command_help(const CommandInfo& command) {
  std::printf("usage: quillet-area %s %s [options]\n\n%s\n\noptions:\n%s%s",
              command.name, command.synopsis, command.summary,
              command.options, COMMON_OPTIONS);
}

void report_error(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "quillet-area: %s\n", text.c_str());
}

namespace {

// Output that did not all reach standard output fails the command, even
// when the command did its work: a script must never take a listing cut
// short by a full disk for the whole one. fflush alone does not tell: a
// piece larger than the stream's buffer goes straight to write(2), and
// when that fails only the stream's error flag remembers it.
int finish_output(int status) {
  const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!written && status == EXIT_OK) {
    report_error("cannot write the output");
    return EXIT_FAILED;
  }
  return status;
}

}  // namespace

}  // namespace quillet

int main(int argc, char** argv) {
  using namespace quillet;
  // A file-size limit (ulimit -f) would otherwise kill the program at the
  // write that crosses it, without a word; ignored, the write fails with
  // EFBIG and the command fails and says so, as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc < 2) {
    print_usage(stderr);
    return EXIT_USAGE;
  }
  const char* word = argv[1];
  if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0 ||
      std::strcmp(word, "help") == 0) {
    print_usage(stdout);
    return finish_output(EXIT_OK);
  }
  if (std::strcmp(word, "--version") == 0) {
    std::printf("quillet-area %s\nquillet-msgbase %s\n", QUILLET_RELEASE,
                library_version());
    return finish_output(EXIT_OK);
  }
  const CommandInfo* command = nullptr;
  for (const CommandInfo* c = COMMANDS; c->name != nullptr; ++c) {
    if (std::strcmp(c->name, word) == 0) command = c;
  }
  if (command == nullptr) {
    report_error(std::string("unknown command \"") + word + "\"");
    print_usage(stderr);
    return EXIT_USAGE;
  }
  try {
    Invocation invocation;
    invocation.command = command->name;
    if (!parse_invocation(argc - 2, argv + 2, invocation)) {
      std::fprintf(stderr, "Try \"quillet-area %s --help\".\n",
                   command->name);
      return EXIT_USAGE;
    }
    if (invocation.help) {
      print_command_help(*command);
      return finish_output(EXIT_OK);
    }
    if (const std::string untaken =
            untaken_option(invocation, command->takes);
        !untaken.empty()) {
      report_error("the option " + untaken + " is not one that " +
                   command->name + " takes");
      std::fprintf(stderr, "Try \"quillet-area %s --help\".\n",
                   command->name);
      return EXIT_USAGE;
    }
    return finish_output(command->run(invocation));
  } catch (const std::bad_alloc&) {
    report_error("out of memory");
  } catch (const std::exception& e) {
    report_error(e.what());
  }
  return EXIT_FAILED;
}
