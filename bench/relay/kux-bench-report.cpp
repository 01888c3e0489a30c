/* The report: table and JSON file. */
#include "bench/relay/kux-bench-report.h"

#include <glib.h>

#include <algorithm>
#include <deque>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

namespace kux::bench {

// Collects the benchmark's figures in one process-wide list of rows and turns them into the
// printed table and the JSON file. A scenario finds its row by group and label through row(), adds
// samples to the row's figures, and records a broken measurement with fail(). Medians, ranges,
// ratios and goals are worked out from the samples when the report is made. The rows, failures and
// settings are plain globals without a lock, so they must not be changed from two threads at once.
// print_table() sorts the rows in place and write_json() takes them as they stand, so main's order
// of calls puts the file in group order too.
Settings g_settings;

namespace {

std::deque<Row> g_rows; /* a deque: row() hands out references that later rows must not move */
std::vector<std::string> g_failures;

// Uses fewer decimals as the magnitude grows: 123456.7 gives "123457", 1234.56 gives "1234.6" and
// 0.47 gives "0.4700". The JSON file goes through here as well, so its samples carry the same
// rounding as the table.
std::string
format_value (double v)
{
  char text[64];
  if (std::isnan (v))
    return "-";
  const double a = std::fabs (v);
  if (a >= 100000)
    snprintf (text, sizeof text, "%.0f", v);
  else if (a >= 100)
    snprintf (text, sizeof text, "%.1f", v);
  else if (a >= 1)
    snprintf (text, sizeof text, "%.2f", v);
  else
    snprintf (text, sizeof text, "%.4f", v);
  return text;
}

// A single sample is printed without a range, which would just repeat it. Samples 4, 1 and 2 give
// "2.00 [1.00..4.00]".
std::string
format_figure (const Figure &f)
{
  if (f.empty ())
    return "-";
  if (f.samples.size () == 1)
    return format_value (f.median ());
  return format_value (f.median ()) + " [" + format_value (f.min ()) + ".." + format_value (f.max ()) + "]";
}

// Takes the three states of Row::goal_met(); the negative one, not judged, prints as nothing.
const char *
goal_word (int met)
{
  return met < 0 ? "" : met > 0 ? "met" : "MISSED";
}

/* A number for the JSON file: null where the table shows "-". */
std::string
json_value (double v)
{
  return std::isnan (v) ? "null" : format_value (v);
}

// The samples keep the order in which they were taken. An empty figure gives null for its median,
// min and max, and an empty list.
std::string
json_figure (const Figure &f)
{
  std::ostringstream out;
  out << "{ \"median\": " << (f.empty () ? "null" : json_value (f.median ()))
      << ", \"min\": " << (f.empty () ? "null" : json_value (f.min ()))
      << ", \"max\": " << (f.empty () ? "null" : json_value (f.max ())) << ", \"samples\": [";
  for (size_t i = 0; i < f.samples.size (); i++)
    out << (i > 0 ? ", " : "") << json_value (f.samples[i]);
  out << "] }";
  return out.str ();
}

// Puts a backslash before a quote or a backslash and copies other bytes as they are, so labels and
// messages are expected to hold no control characters.
std::string
json_escape (const std::string &text)
{
  std::string out;
  for (char c : text)
    {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
  return out;
}

}  // namespace

bool
wanted (const char *group)
{
  return g_settings.only.empty () || g_settings.only.count (group) > 0;
}

// Sorts a copy, so that the samples stay in measuring order for the JSON file. An even count takes
// the mean of the middle two: 1, 2, 4, 10 gives 3. An empty figure gives NAN, which the formatters
// turn into "-" or null.
double
Figure::median () const
{
  if (samples.empty ())
    return NAN;
  std::vector<double> s = samples;
  std::sort (s.begin (), s.end ());
  const size_t n = s.size ();
  return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

double
Figure::min () const
{
  return samples.empty () ? NAN : *std::min_element (samples.begin (), samples.end ());
}

double
Figure::max () const
{
  return samples.empty () ? NAN : *std::max_element (samples.begin (), samples.end ());
}

// All goals must hold for a 1. With a baseline median of 100, factor 0.8 and offset 0 the bound is
// 80, so a service median of 85 meets an at-least goal and 75 misses it.
int
Row::goal_met () const
{
  if (goals.empty () || service.empty ())
    return -1;
  const double value = service.median ();
  for (const Goal &g : goals)
    {
      double bound = g.offset;
      if (g.factor != 0)
        {
          // A relative goal cannot be judged without its baseline. Goals are taken in order, so a
          // miss found earlier in the list has already returned 0.
          if (baseline.empty ())
            return -1;
          bound += g.factor * baseline.median ();
        }
      // Written as negated comparisons so that a NAN on either side counts as a miss; a plain
      // "value < bound" would be false for it and let it pass.
      if (g.at_least ? !(value >= bound) : !(value <= bound))
        return 0;
    }
  return 1;
}

// Finds the row with this group and label or appends a new one, so repeated runs gather their
// samples in one row; the unit of the first call stays. print_table() moves rows between the
// elements, so a reference must not be used after it.
Row &
row (const std::string &group, const std::string &label, const std::string &unit)
{
  for (Row &r : g_rows)
    if (r.group == group && r.label == label)
      return r;
  g_rows.push_back (Row{ group, label, unit, {}, {}, {}, {}, {}, {}, {} });
  return g_rows.back ();
}

// The message is printed at once and also kept for the JSON file. main compares failure_count()
// before and after a group to decide whether that group passed.
void
fail (const std::string &what)
{
  fprintf (stderr, "bench: FAILED: %s\n", what.c_str ());
  g_failures.push_back (what);
}

size_t
failure_count ()
{
  return g_failures.size ();
}

void
print_table ()
{
  /* Rows come in the order they were measured; the table goes by group. */
  std::stable_sort (g_rows.begin (), g_rows.end (), [] (const Row &a, const Row &b) { return a.group < b.group; });
  std::string group;
  unsigned met = 0, missed = 0;
  printf ("\n%-36s %-30s %-10s %-44s %-8s %s\n", "figure", "service median [min..max]", "unit", "baseline", "ratio",
          "goal");
  for (const Row &r : g_rows)
    {
      if (r.group != group)
        {
          group = r.group;
          printf ("\n== %s\n", group.c_str ());
        }
      std::string baseline = "-", ratio = "-";
      if (!r.baseline.empty ())
        {
          baseline = r.baseline_name + " " + format_figure (r.baseline);
          // A ratio of the two medians, not a median of the ratios of single runs.
          ratio = format_value (r.service.median () / r.baseline.median ());
        }
      const int goal = r.goal_met ();
      // The comparisons add 0 or 1, and a goal of -1 adds to neither count.
      met += goal > 0;
      missed += goal == 0;
      std::string goal_text = r.goal_text.empty () ? "" : r.goal_text + " " + goal_word (goal);
      printf ("%-36s %-30s %-10s %-44s %-8s %s\n", r.label.c_str (), format_figure (r.service).c_str (),
              r.unit.c_str (), baseline.c_str (), ratio.c_str (), goal_text.c_str ());
      if (!r.extra.empty ())
        printf ("%-36s %-30s %-10s\n", "", format_figure (r.extra).c_str (), r.extra_unit.c_str ());
    }
  printf ("\nratio: service / the baseline named in its row (throughput: the headline is the share of the minimal "
          "relay; latency: times the TCP round trip)\n");
  printf ("goals: %u met, %u missed\n", met, missed);
}

void
write_json ()
{
  std::ostringstream out;
  out << "{\n  \"cores\": " << std::thread::hardware_concurrency () << ",\n  \"runs\": " << g_settings.runs
      << ",\n  \"window_seconds\": " << g_settings.window << ",\n  \"rows\": [\n";
  for (size_t i = 0; i < g_rows.size (); i++)
    {
      const Row &r = g_rows[i];
      out << "    { \"group\": \"" << json_escape (r.group) << "\", \"label\": \"" << json_escape (r.label)
          << "\", \"unit\": \"" << json_escape (r.unit) << "\", \"service\": " << json_figure (r.service);
      if (!r.baseline.empty ())
        out << ", \"baseline\": \"" << json_escape (r.baseline_name)
            << "\", \"baseline_figure\": " << json_figure (r.baseline)
            << ", \"ratio\": " << json_value (r.service.median () / r.baseline.median ());
      if (!r.extra.empty ())
        out << ", \"extra_unit\": \"" << json_escape (r.extra_unit) << "\", \"extra\": " << json_figure (r.extra);
      if (!r.goal_text.empty ())
        {
          const int goal = r.goal_met ();
          out << ", \"goal\": \"" << json_escape (r.goal_text) << "\", \"goal_met\": "
              << (goal < 0   ? "null"
                  : goal > 0 ? "true"
                             : "false");
        }
      out << " }" << (i + 1 < g_rows.size () ? "," : "") << "\n";
    }
  out << "  ],\n  \"failures\": [";
  for (size_t i = 0; i < g_failures.size (); i++)
    out << (i > 0 ? ", " : "") << "\"" << json_escape (g_failures[i]) << "\"";
  out << "]\n}\n";
  const std::string text = out.str ();
  // A failed write is reported on standard error but does not go through fail(), so it leaves the
  // exit status alone.
  if (!g_file_set_contents (g_settings.json_path.c_str (), text.data (), static_cast<gssize> (text.size ()), nullptr))
    fprintf (stderr, "bench: could not write %s\n", g_settings.json_path.c_str ());
  else
    printf ("results written to %s\n", g_settings.json_path.c_str ());
}

// Whole KiB by integer division: 16384 gives "16 KiB", 64 gives "64 B".
std::string
size_label (size_t bytes)
{
  return bytes >= 1024 ? std::to_string (bytes / 1024) + " KiB" : std::to_string (bytes) + " B";
}

}  // namespace kux::bench
