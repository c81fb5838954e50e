#pragma once
// A stand-in recogniser for the speech-to-text fault tests. An audio frame "is" the word written at
// its start (the bytes before the first zero; a frame that starts with a zero is silence). Each word
// comes back as a final token once `lag` more frames have arrived, and at once as a provisional
// token; token times count the connection's audio (32 bytes per ms), so a word ends exactly where
// its frame ends. "InputAudioEnd" finalizes the rest and answers "finished"; "finalize" finalizes
// the rest and answers "<fin>". Each script has its own state: push one per expected connection.
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/stt_server.hpp"

namespace tulor::fakes {

SttScript recognizer_script(std::size_t lag = 3);

/// `bytes` of 16-bit PCM that the recogniser reads as `word`.
std::vector<std::uint8_t> word_audio(const std::string& word, std::size_t bytes = 3200);

/// The texts of the final word tokens of "soniox" frames, in order (markers left out).
std::vector<std::string> final_words(const std::vector<std::string>& frame_payloads);

}  // namespace tulor::fakes
