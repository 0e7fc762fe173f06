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

# shared_compiler_cache USER...: one compiler cache for the users that build this tree (the test
# user and the demo user), so that a configuration compiled once in a run is not compiled again
# by the next user that builds it. Sets UNPRIVILEGED_CCACHE to the environment assignments that
# point a build there (empty without ccache).
shared_compiler_cache() {
  local user cache=/var/cache/orvek-build/ccache
  UNPRIVILEGED_CCACHE=()
  command -v ccache >/dev/null 2>&1 || return 0
  getent group orvekbuild >/dev/null || groupadd --system orvekbuild
  for user in "$@"; do
    id -nG "$user" | tr ' ' '\n' | grep -qx orvekbuild || usermod -a -G orvekbuild "$user"
  done
  install -d -m 2775 -g orvekbuild "$cache"
  # Paths under /var/lib (the users' build folders and copies of the tree) are hashed relative
  # to the build folder, so that the same file built by either user is the same entry.
  UNPRIVILEGED_CCACHE=(CCACHE_DIR="$cache" CCACHE_UMASK=002 CCACHE_BASEDIR=/var/lib)
}
