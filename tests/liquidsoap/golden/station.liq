#!/usr/bin/liquidsoap

# OrvekStreamer Liquidsoap Configuration
# Station: Station abc (abc)
# Generated: 2025-03-07T14:05:09Z

# ===== SETTINGS =====
# Every setting uses its own set() call: the one form that Liquidsoap
# 2.1 through 2.3 and later all accept.
# Engine log file
settings.log.file.set(true)
settings.log.file.path.set("/TMP/data/logs/liquidsoap.log")
settings.log.level.set(3)
# Frame and buffer settings for smooth playback
settings.frame.audio.samplerate.set(44100)
settings.frame.audio.channels.set(2)

# Fade duration for smooth transitions (seconds)
fade_duration = 1.5

# ===== INPUTS =====
# Live input via Harbor (for DJ software or microphone streaming)
live = input.harbor(
  "live",
  port=8001,
  password="s3cret",
  buffer=1.5,
  max=5.0
)
# Automation playlist, re-read whenever the file changes on disk
playlist_source = playlist(
  "/TMP/data/liquidsoap/playlist.m3u",
  mode="randomize",
  reload_mode="watch"
)
# Filler audio for when the playlist cannot play
fallback_audio = single("/TMP/data/liquidsoap/fallback.mp3")
# Automation: the playlist, or the filler at once when the playlist cannot play
auto_base = fallback(track_sensitive=false, [playlist_source, fallback_audio])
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
# Live whenever a live source is connected, else automation; crossfade both ways
radio = switch(
  track_sensitive=false,
  transitions=[crossfade_transition, crossfade_transition],
  [({source.is_ready(live)}, live), ({true}, auto)]
)
# Never fail: silence stands in when nothing can play
radio = mksafe(radio)

# ===== OUTPUT TO ICECAST =====
# Station stream: MP3 at 128 kbps to the Icecast mount
output.icecast(
  %ffmpeg(format="mp3", %audio(codec="libmp3lame", b="128k")),
  host="localhost",
  port=8000,
  user="source_abc",
  password="hackme",
  mount="/station_abc",
  name="Station abc",
  description="OrvekStreamer - Station abc",
  url="https://orvekstreamer.com",
  genre="Various",
  public=false,
  radio
)
