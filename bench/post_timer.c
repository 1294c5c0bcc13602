/* Times whole processes the way post_bench.sh needs: before every run a
 * prepare command resets the area (not timed), and the commands take turns
 * run by run, so that a change in the machine's load during the benchmark
 * hits every command alike instead of whichever ran in that stretch.
 *
 *   post_timer RUNS WARMUP PREPARE NAME=COMMAND [NAME=COMMAND...]
 *
 * PREPARE is run with /bin/sh -c; each COMMAND is split at blanks and run
 * directly (no shell), its output thrown away. A command that fails stops
 * the timer with status 1. For every command one line is printed:
 *
 *   NAME mean_us stddev_us median_us min_us cpu_us
 *
 * where cpu_us is the mean user + system time of the child.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_COMMANDS = 8, MAX_ARGS = 64 };

typedef struct {
  const char* name;
  char* argv[MAX_ARGS];
  double* wall;
  double cpu;
} Command;

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int run_shell(const char* text) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", text, (char*)NULL);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Runs the command once; returns its wall time in microseconds and adds
 * its user + system time to *cpu, or returns -1 when it failed. */
static double run_timed(Command* command, double* cpu) {
  double start = now_us();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(command->argv[0], command->argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) return -1;
  double wall = now_us() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  *cpu += (double)usage.ru_utime.tv_sec * 1e6 + (double)usage.ru_utime.tv_usec +
          (double)usage.ru_stime.tv_sec * 1e6 + (double)usage.ru_stime.tv_usec;
  return wall;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr,
            "usage: post_timer RUNS WARMUP PREPARE NAME=COMMAND "
            "[NAME=COMMAND...]\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  int warmup = atoi(argv[2]);
  const char* prepare = argv[3];
  int count = argc - 4;
  if (runs < 1 || warmup < 0 || count > MAX_COMMANDS) return 2;
  Command commands[MAX_COMMANDS];
  memset(commands, 0, sizeof commands);
  for (int c = 0; c < count; ++c) {
    char* named = argv[4 + c];
    char* equals = strchr(named, '=');
    if (equals == NULL) return 2;
    *equals = '\0';
    commands[c].name = named;
    int n = 0;
    for (char* word = strtok(equals + 1, " \t"); word && n < MAX_ARGS - 1;
         word = strtok(NULL, " \t"))
      commands[c].argv[n++] = word;
    commands[c].argv[n] = NULL;
    if (n == 0) return 2;
    commands[c].wall = calloc((size_t)runs, sizeof(double));
    if (commands[c].wall == NULL) return 1;
  }
  for (int round = 0; round < warmup + runs; ++round) {
    for (int k = 0; k < count; ++k) {
      /* Alternate the order from round to round as well. */
      Command* command = &commands[(round + k) % count];
      if (run_shell(prepare) != 0) {
        fprintf(stderr, "post_timer: prepare failed: %s\n", prepare);
        return 1;
      }
      double cpu = 0;
      double wall = run_timed(command, &cpu);
      if (wall < 0) {
        fprintf(stderr, "post_timer: %s failed\n", command->name);
        return 1;
      }
      if (round >= warmup) {
        command->wall[round - warmup] = wall;
        command->cpu += cpu;
      }
    }
  }
  for (int c = 0; c < count; ++c) {
    double* w = commands[c].wall;
    double sum = 0, squares = 0;
    for (int i = 0; i < runs; ++i) sum += w[i];
    double mean = sum / runs;
    for (int i = 0; i < runs; ++i) squares += (w[i] - mean) * (w[i] - mean);
    qsort(w, (size_t)runs, sizeof(double), compare);
    double median = runs % 2 ? w[runs / 2] : (w[runs / 2 - 1] + w[runs / 2]) / 2;
    printf("%s %.0f %.0f %.0f %.0f %.0f\n", commands[c].name, mean,
           runs > 1 ? sqrt(squares / (runs - 1)) : 0.0, median, w[0],
           commands[c].cpu / runs);
  }
  return 0;
}
