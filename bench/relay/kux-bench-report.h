/* The benchmark's settings, its figures and the report: the table on
 * standard output (every row with its goal, where it has one, and whether
 * the median meets it) and the JSON file with every sample. */
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace kux::bench {

struct Settings {
  unsigned runs = 5;
  double window = 1.0; /* seconds of each throughput sample */
  double warmup = 0.25;
  unsigned latency_blocks = 10000;
  unsigned connections = 1000; /* memory figures */
  unsigned tree_nodes = 1000;
  bool smoke = false;
  std::string json_path = "bench-results.json";
  std::set<std::string> only;
};
extern Settings g_settings;

/* Whether the command line asked for @group (no --only: every group). */
bool wanted (const char *group);

struct Figure {
  std::vector<double> samples;

  void add (double v) { samples.push_back (v); }
  bool empty () const { return samples.empty (); }
  double median () const;
  double min () const;
  double max () const;
};

/* A goal on a row's median: median >= (or <=) factor * baseline median +
 * offset; without a baseline the factor is 0 and the goal is a plain
 * bound. */
struct Goal {
  bool at_least = true;
  double factor = 0;
  double offset = 0;
};

/* One line of the table: the service's figure, optionally a baseline, a
 * second figure of the service (packets/s beside MB/s) and goals. */
struct Row {
  std::string group, label, unit;
  Figure service;
  std::string baseline_name;
  Figure baseline;
  std::string extra_unit;
  Figure extra;
  std::string goal_text;
  std::vector<Goal> goals;

  /* -1: no goal (or no figure), 0: missed, 1: met. */
  int goal_met () const;
};

Row &row (const std::string &group, const std::string &label, const std::string &unit);
void fail (const std::string &what);
size_t failure_count ();

void print_table ();
void write_json ();

std::string size_label (size_t bytes);

}  // namespace kux::bench
