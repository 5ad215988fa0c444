#pragma once
// The audio thread of one streaming session: the game's sound recorded, cut into 20 ms blocks,
// encoded as Opus and sent on the audio track. The session is the small interface below (the
// peer implements it).

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace zep {

class AudioSession {
 public:
  virtual ~AudioSession() = default;
  virtual bool closed() const = 0;
  virtual bool audioTrackOpen() const = 0;
  // One Opus packet with its 48 kHz RTP timestamp.
  virtual void sendAudioPacket(const std::vector<std::uint8_t>& packet, std::uint32_t timestamp) = 0;
  // "none" when the game's sound cannot be recorded.
  virtual void setAudioMode(const std::string& mode) = 0;
  // The game's window (0 when not known): local playback runs only while it is in the foreground.
  virtual std::uint64_t gameWindow() const = 0;
};

// The thread body: runs until a stop is requested, the session is closed or the connection to
// the sound server breaks; a game that plays nothing yet is waited for. With `local_playback`
// (the audio mode "vbcable", where the game's own sound goes to a device of its own) the
// recorded sound is also played on the default output while the game's window is in the
// foreground. Errors are printed as "Zep audio: <text>" and end only this thread; a game whose
// sound cannot be recorded leaves the session video-only with the audio mode "none".
void runAudio(std::stop_token stop, AudioSession& session, std::uint32_t game_pid, bool local_playback = false);

}  // namespace zep
