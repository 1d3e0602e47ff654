# Shared by the real-window scripts (sourced).

# closest_match SHOWN SIZE CAPTURE...: the smallest normalised RMSE between
# the picture SHOWN and any CAPTURE scaled to SIZE (WxH), printed.
closest_match() {
  local shown="$1" size="$2" best="" capture error scaled
  shift 2
  scaled="$(mktemp --suffix=.png)"
  for capture in "$@"; do
    convert "$capture" -resize "$size!" "$scaled"
    # compare exits 1 when the pictures differ at all.
    error="$( (compare -metric RMSE "$shown" "$scaled" null: 2>&1 || true) | sed -n 's/.*(\(.*\))/\1/p')"
    if [ -z "$best" ] || awk -v a="$error" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$error"; fi
  done
  rm -f "$scaled"
  echo "$best"
}
