#!/usr/bin/liquidsoap

# OrvekStreamer Liquidsoap Configuration
# Station: Radio Kuzey (st-42)
# Generated: 2025-03-07T14:05:09Z

# ===== SETTINGS =====
# Every setting uses its own set() call: the one form that Liquidsoap
# 2.1 through 2.3 and later all accept.
# Engine log file
settings.log.file.set(true)
settings.log.file.path.set("/data/logs/liquidsoap.log")
settings.log.level.set(3)
# Frame and buffer settings for smooth playback
settings.frame.audio.samplerate.set(44100)
settings.frame.audio.channels.set(2)
# Live input: live sources from other computers too
settings.harbor.bind_addrs.set(["0.0.0.0"])

# Fade duration for smooth transitions (seconds)
fade_duration = 0.2

# ===== REPORTS =====
# What the engine does, one line each on its standard output for the agent that runs it
def report(event)
  print("orvek-report " ^ event)
end
# Dead air: this long below the threshold (seconds, dBFS)
dead_air = 8.
dead_air_threshold = -42.2

# ===== INPUTS =====
# Live input via Harbor (for DJ software or microphone streaming)
live = input.harbor(
  "live",
  port=8005,
  password="live-pw",
  buffer=1.5,
  max=5.0,
  # The show's title comes as UTF-8
  metadata_charset="UTF-8",
  on_connect=fun (_) -> report("live connected"),
  on_disconnect=fun () -> report("live disconnected")
)
# A live source silent for the dead-air time hands back to automation until it has had
# sound for 3 seconds
live = blank.detect(
  max_blank=dead_air,
  min_noise=3.,
  threshold=dead_air_threshold,
  track_sensitive=false,
  on_noise=fun () -> report("live sound"),
  fun () -> report("live silent"),
  live
)
live = blank.strip(id="live", max_blank=dead_air, min_noise=3., threshold=dead_air_threshold, track_sensitive=false, live)
# Automation playlist, re-read whenever the file changes on disk
playlist_source = playlist(
  "/data/liquidsoap/playlist.m3u",
  mode="randomize",
  reload_mode="watch"
)
# Each track at the gain its playlist entry carries (liq_amplify): every track equally loud
playlist_gained = amplify(override="liq_amplify", 1., playlist_source)
# A track silent for the dead-air time is skipped
playlist_skipping = blank.detect(
  max_blank=dead_air,
  threshold=dead_air_threshold,
  fun () -> begin report("track skipped"); playlist_source.skip() end,
  playlist_gained
)
# Still silent 2 seconds after a skip (the next track silent too): the filler plays until a
# track has sound
playlist_checked = blank.strip(max_blank=dead_air + 2., min_noise=1., threshold=dead_air_threshold, track_sensitive=false, playlist_skipping)
# Filler audio for when the playlist cannot play
fallback_audio = single("/data/liquidsoap/fallback.mp3")
# Automation: the playlist, or the filler at once when the playlist cannot play
auto_base = fallback(track_sensitive=false, [playlist_checked, fallback_audio])
# Crossfade between automation tracks
auto = crossfade(duration=fade_duration, auto_base)

# ===== TRANSITIONS =====
# Outgoing source fades out while the incoming one fades in, mixed without normalisation
def crossfade_transition(a, b)
  add(
    normalize=false,
    [fade.out(duration=fade_duration, a), fade.in(duration=fade_duration, b)]
  )
end

# ===== SOURCE SELECTION =====
# Live whenever a live source is connected, else automation; crossfade both ways (the outgoing
# source is heard only for the fade)
radio = switch(
  track_sensitive=false,
  transition_length=fade_duration,
  transitions=[crossfade_transition, crossfade_transition],
  [({source.is_ready(live)}, live), ({true}, auto)]
)
# Never fail: silence stands in when nothing can play
radio = mksafe(radio)
# Dead air on the stream itself, and its end
radio = blank.detect(
  max_blank=dead_air,
  threshold=dead_air_threshold,
  track_sensitive=false,
  on_noise=fun () -> report("output sound"),
  fun () -> report("output silent"),
  radio
)
# A sign of life every second with the streaming clock's time: an engine whose clock stopped
# (its output blocked) goes on running threads but reports the same time
thread.run(every=1., fun () -> report("alive " ^ string_of(source.time(radio))))

# ===== OUTPUT TO ICECAST =====
# Station stream: MP3 at 128 kbps to the Icecast mount
output.icecast(
  %ffmpeg(format="mp3", %audio(codec="libmp3lame", b="128k")),
  host="stream.example.test",
  port=8443,
  user="source_st-42",
  password="ice-pw",
  mount="/station_st-42",
  name="Radio Kuzey",
  description="OrvekStreamer - Radio Kuzey",
  url="https://orvekstreamer.com",
  genre="Various",
  public=false,
  on_connect=fun () -> report("output connected"),
  on_disconnect=fun () -> report("output disconnected"),
  on_error=fun (e) -> begin report("output error " ^ string.replace(pattern="[\r\n]+", fun (_) -> " ", e)); 3. end,
  radio
)
