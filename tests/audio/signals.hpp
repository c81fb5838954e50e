#pragma once
// Test audio made at test time: espeak-ng speaks, sox converts to 16 kHz mono float. Header-only
// helpers shared by the audio tests and the benchmark.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace tulor::testaudio {

/// Runs a program without a shell; true when it exits with 0.
inline bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool have_tools() { return run({"espeak-ng", "--version"}) && run({"sox", "--version"}); }

/// A fresh directory under /tmp, removed by the destructor.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tulor-audio-XXXXXX").string();
    if (char* p = mkdtemp(tmpl.data())) path = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

inline std::vector<float> read_f32(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

/// True when espeak-ng has a Russian voice.
inline bool have_russian_voice(const std::filesystem::path& dir) {
  return run({"espeak-ng", "-v", "ru", "-w", (dir / "probe.wav").string(), "да"});
}

/// Speech as mono float at `rate` (16 kHz unless told): `voice` ("ru", "ru+f3", ...), `pitch` 0..99,
/// speed in words/min. Empty on failure.
inline std::vector<float> speak(const std::filesystem::path& dir, const std::string& name,
                                const std::string& voice, const std::string& text, int pitch = 50,
                                int speed = 160, int rate = 16000) {
  const auto wav = dir / (name + ".wav");
  const auto raw = dir / (name + ".f32");
  if (!run({"espeak-ng", "-v", voice, "-p", std::to_string(pitch), "-s", std::to_string(speed),
            "-w", wav.string(), text}))
    return {};
  if (!run({"sox", wav.string(), "-r", std::to_string(rate), "-c", "1", "-e", "floating-point", "-b", "32",
            "-t", "raw", raw.string(), "norm", "-6"}))
    return {};
  return read_f32(raw);
}

/// Runs a sox effect chain over 16 kHz mono float samples.
inline std::vector<float> sox_effects(const std::filesystem::path& dir, const std::vector<float>& in,
                                      const std::string& name, std::vector<std::string> effects) {
  const auto a = dir / (name + ".in.f32");
  const auto b = dir / (name + ".out.f32");
  {
    std::ofstream out(a, std::ios::binary);
    out.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size() * sizeof(float)));
  }
  std::vector<std::string> argv = {"sox", "-t", "raw", "-r", "16000", "-c", "1", "-e", "floating-point",
                                   "-b", "32", a.string(), "-t", "raw", b.string()};
  argv.insert(argv.end(), effects.begin(), effects.end());
  if (!run(argv)) return {};
  auto out = read_f32(b);
  out.resize(in.size(), 0.0f);  // effects such as echo may lengthen the signal
  return out;
}

inline double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) e += double(x[i]) * x[i];
  return e;
}

inline double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

inline std::vector<float> white_noise(std::size_t n, float amplitude, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

}  // namespace tulor::testaudio
