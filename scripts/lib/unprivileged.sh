# Sourced by the scripts that must not run their programs as root (liquidsoap refuses root).
# unprivileged_tree USER: creates USER on first use and sets
#   UNPRIVILEGED_SRC    a tree USER can read: $root itself, or a copy of it under /var/lib/USER/src
#                       kept in step with rsync (so unchanged files keep their times);
#   UNPRIVILEGED_BUILD  a build folder USER owns, one per source tree, kept between runs so that
#                       a second run rebuilds only what changed.
unprivileged_tree() {
  local user=$1 me key home
  me=$(basename "$0")
  home=/var/lib/$user
  if ! id "$user" >/dev/null 2>&1; then
    echo "$me: creating user $user"
    useradd --system --create-home --home-dir "$home" --shell /bin/bash "$user"
  fi
  # One folder per source tree: its name and a hash of its path.
  key="$(basename "$root")-$(printf '%s' "$root" | sha256sum | cut -c1-12)"
  UNPRIVILEGED_SRC="$root"
  if ! runuser -u "$user" -- test -r "$root/CMakeLists.txt" -a -x "$root/scripts"; then
    UNPRIVILEGED_SRC="$home/src/$key"
    echo "$me: bringing $UNPRIVILEGED_SRC up to date with $root"
    mkdir -p "$UNPRIVILEGED_SRC"
    rsync -a --delete --exclude=/build --exclude='/build-*' "$root/" "$UNPRIVILEGED_SRC/"
    chown -R "$user": "$UNPRIVILEGED_SRC"
  fi
  UNPRIVILEGED_BUILD="$home/build/$key"
  mkdir -p "$UNPRIVILEGED_BUILD"
  chown "$user": "$home/build" "$UNPRIVILEGED_BUILD"
}
