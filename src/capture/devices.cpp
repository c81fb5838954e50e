// list_devices: the microphone and the system-sound source that capture will use.
#include "capture/devices.hpp"
#include "app/services.hpp"
#include "core/log.hpp"
#include "cmd/commands.hpp"
#include "platform/audio/audio_system.hpp"
#include "core/log_texts.hpp"

namespace tulor::capture {

constexpr std::string_view kTarget = "tulor_assistant_lib::capture";

namespace {
OJson device_info(const std::string& name, const char* kind) {
  OJson d = OJson::object();
  d["name"] = name;
  d["kind"] = kind;
  d["is_default"] = true;
  return d;
}
}  // namespace

// The answer has one or two entries: the system sound is listed even when no usable microphone is
// found, and the microphone, when there is one, comes first.
OJson list_devices(platform::audio::AudioSystem& sys) {
  OJson out = OJson::array();
  std::vector<std::string> names;
  auto in = sys.default_input();
  // Three tests in order: the query succeeded, it found a device, and the device has a name.
  // Failing any of them leaves the microphone out without an error.
  if (in && *in && !(*in)->name.empty()) {
    out.push_back(device_info((*in)->name, "mic"));
    names.push_back((*in)->name);
  }
  // Taken before the system sound is added, so it counts microphones only: 0 or 1.
  const std::size_t mics = out.size();
  out.push_back(device_info("Системный звук", "loopback"));
  names.push_back("Системный звук");
  std::string joined;
  for (auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  log::info(kTarget, log::texts::kListDevices,
            {{"mic_count", mics}, {"lb_count", 1}, {"names", log::Formatted{"[" + joined + "]"}}});
  return out;
}

void add_device_commands(cmd::CommandTable& table, const app::Services& services) {
  using namespace tulor::cmd;
  table.add(std::vector<cmd::Command>{
      Command{"list_devices", {}, AsyncBody([audio = services.audio](CallContext, Args) -> awaitable<OJson> {
                platform::audio::given(audio, "list_devices");
                // The closure keeps its own copy of the handle for the duration of the blocking
                // call.
                auto list = [sys = audio] { return list_devices(*sys); };
                co_return co_await rt::run_blocking(std::move(list));
              })},
  });
}

}  // namespace tulor::capture
