/* Replays a fuzz target's seeds (fuzz/corpus/<target>/), its minimized
 * campaign corpus (tests/fuzz/corpus/<target>/), every input that once
 * found a fault (tests/fuzz/regressions/<target>/), then a fixed series of mutations of
 * the seeds, through the same entry point libFuzzer calls.  A target aborts
 * on a broken property, so a passing run means none of these inputs breaks
 * it.  Built with the normal compiler, so the ordinary suite (and its
 * AddressSanitizer build) carries the fuzz findings. */
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size);

namespace {

std::vector<std::string>
files_in (const char *folder)
{
  std::vector<std::string> paths;
  g_autoptr (GDir) dir = g_dir_open (folder, 0, nullptr);
  if (dir == nullptr)
    return paths;
  for (const char *name = g_dir_read_name (dir); name != nullptr; name = g_dir_read_name (dir))
    if (name[0] != '.')
      paths.push_back (std::string (folder) + G_DIR_SEPARATOR_S + name);
  std::sort (paths.begin (), paths.end ());
  return paths;
}

std::vector<uint8_t>
contents (const std::string &path)
{
  gchar *data = nullptr;
  gsize size = 0;
  g_autoptr (GError) error = nullptr;
  EXPECT_TRUE (g_file_get_contents (path.c_str (), &data, &size, &error)) << path;
  std::vector<uint8_t> bytes (data, data + size);
  g_free (data);
  return bytes;
}

/* KUX_FUZZ_REPLAY_SAVE=<file>: each input is written there before it
 * runs, so the one that hangs or crashes is left behind. */
void
run (const std::vector<uint8_t> &input)
{
  if (const char *save = g_getenv ("KUX_FUZZ_REPLAY_SAVE"))
    g_file_set_contents (save, reinterpret_cast<const char *> (input.data ()), static_cast<gssize> (input.size ()),
                         nullptr);
  LLVMFuzzerTestOneInput (input.data (), input.size ());
}

TEST (FuzzReplay, Seeds)
{
  std::vector<std::string> seeds = files_in (KUX_FUZZ_SEEDS);
  ASSERT_FALSE (seeds.empty ()) << "no seeds in " << KUX_FUZZ_SEEDS;
  for (const std::string &path : seeds)
    {
      SCOPED_TRACE (path);
      run (contents (path));
    }
}

TEST (FuzzReplay, Corpus)
{
  for (const std::string &path : files_in (KUX_FUZZ_CORPUS))
    {
      SCOPED_TRACE (path);
      run (contents (path));
    }
}

TEST (FuzzReplay, Regressions)
{
  for (const std::string &path : files_in (KUX_FUZZ_REGRESSIONS))
    {
      SCOPED_TRACE (path);
      run (contents (path));
    }
}

/* Byte flips, truncations, insertions and splices of the seeds with a fixed
 * random seed: the same inputs on every run. */
TEST (FuzzReplay, FixedMutations)
{
  std::vector<std::vector<uint8_t>> seeds;
  for (const std::string &path : files_in (KUX_FUZZ_SEEDS))
    seeds.push_back (contents (path));
  ASSERT_FALSE (seeds.empty ());
  g_autoptr (GRand) rand = g_rand_new_with_seed (0x6b7578);
  const unsigned rounds = KUX_FUZZ_REPLAY_MUTATIONS;
  for (unsigned round = 0; round < rounds; round++)
    {
      std::vector<uint8_t> input = seeds[g_rand_int_range (rand, 0, static_cast<gint32> (seeds.size ()))];
      const unsigned edits = static_cast<unsigned> (g_rand_int_range (rand, 1, 5));
      for (unsigned e = 0; e < edits; e++)
        {
          const auto at = [&] {
            return input.empty () ? 0u : g_rand_int_range (rand, 0, static_cast<gint32> (input.size ()));
          };
          switch (g_rand_int_range (rand, 0, 5))
            {
            case 0:
              if (!input.empty ())
                input[at ()] ^= static_cast<uint8_t> (1u << g_rand_int_range (rand, 0, 8));
              break;
            case 1:
              if (!input.empty ())
                input[at ()] = static_cast<uint8_t> (g_rand_int_range (rand, 0, 256));
              break;
            case 2:
              input.resize (at ());
              break;
            case 3:
              input.insert (input.begin () + at (), static_cast<uint8_t> (g_rand_int_range (rand, 0, 256)));
              break;
            default:
              {
                const auto &other = seeds[g_rand_int_range (rand, 0, static_cast<gint32> (seeds.size ()))];
                if (!other.empty ())
                  {
                    const auto from = other.begin () + g_rand_int_range (rand, 0, static_cast<gint32> (other.size ()));
                    input.insert (input.begin () + at (), from, other.end ());
                  }
              }
            }
        }
      SCOPED_TRACE (round);
      run (input);
    }
}

}  // namespace
