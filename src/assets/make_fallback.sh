#!/usr/bin/env bash
# Rebuilds fallback.mp3, the filler the engine plays when the playlist cannot play:
# a spoken station ident over a quiet pad, about 55 s, MP3 192 kb/s, 44.1 kHz stereo.
# Needs sox, espeak-ng and ffmpeg (Debian packages of the same names).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rate=44100
length=55

# Quiet pad: a soft A-major chord with slow tremolo, faded in and out.
sox -n -r $rate -c 2 "$work/bed.wav" \
  synth $length sine 220 sine 277.18 sine 329.63 \
  remix 1,2,3 1,2,3 tremolo 0.2 40 gain -n -26 fade q 3 $length 4

# The ident, said twice: near the start and again half-way.
espeak-ng -v en-us -s 150 -w "$work/voice-raw.wav" "OrvekStreamer. We'll be right back."
sox "$work/voice-raw.wav" -r $rate -c 2 "$work/voice.wav" gain -n -6
sox "$work/voice.wav" "$work/voice1.wav" pad 4
sox "$work/voice.wav" "$work/voice2.wav" pad 30

sox -m -v 1 "$work/bed.wav" -v 1 "$work/voice1.wav" -v 1 "$work/voice2.wav" "$work/mix.wav" trim 0 $length

ffmpeg -hide_banner -loglevel error -y -i "$work/mix.wav" \
  -map_metadata -1 -c:a libmp3lame -b:a 192k -ar $rate -ac 2 \
  -id3v2_version 4 -metadata title="OrvekStreamer - We'll be right back" -metadata artist="OrvekStreamer" \
  "$work/fallback.mp3"
mv "$work/fallback.mp3" "$here/fallback.mp3"
echo "wrote $here/fallback.mp3 ($(stat -c %s "$here/fallback.mp3") bytes)"
