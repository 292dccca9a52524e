#!/usr/bin/env bash
# Checks the built pages (dist/) in the real WebKitGTK engine, where jsdom cannot
# look: layout, computed styles, animations ending, the tooltip's measured height.
# Needs python3-gi and gir1.2-webkit2-4.1; run under an X server and a D-Bus session:
#   tests/tools/gui_session.sh tests/tools/page_webview_check.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
preview="$here/page_preview.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

cat >"$tmp/main.json" <<'JSON'
{"answers": {
  "get_settings": {"api_key": "", "target_lang": "Inglés", "read_lang": "Español", "tone": "casual",
                   "hotkey_write": "ctrl+alt+t", "hotkey_read": "ctrl+alt+s", "enabled": true},
  "get_autostart": true, "app.version": "2.1.0",
  "updater.check": {"id": 1, "version": "2.2.0", "date": null, "body": null},
  "notification.is_permission_granted": true
}}
JSON

q='document.querySelector'
"$preview" --label main --answers "$tmp/main.json" --wait 1000 \
  --expect "the main view fills the window" "$q('.popover').getBoundingClientRect().height === innerHeight" \
  --expect "the glass filter is defined" "$q('svg[aria-hidden=\"true\"] #lgGlass feDisplacementMap').getAttribute('scale') === '22'" \
  --expect "the hotkey summary sits at the bottom of the body" \
    "Math.abs($q('.body').getBoundingClientRect().bottom - 15 - $q('.hotkey-hint').getBoundingClientRect().bottom) < 1" \
  --expect "text outside inputs cannot be selected" "getComputedStyle($q('.popover')).webkitUserSelect === 'none'" \
  --eval "$q('.cs-trigger').click()" \
  --expect "the panel opens 6px below its trigger, as wide as it" \
    "(() => { const t = $q('.cs-trigger').getBoundingClientRect(), p = $q('.cs-panel').getBoundingClientRect();
       return Math.abs(p.top - t.bottom - 6) < 0.5 && p.width === t.width; })()" \
  --expect "the list scrolls beyond 220px" "$q('.cs-scroll').clientHeight === 220 && $q('.cs-scroll').scrollHeight > 220" \
  --eval "document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}))" \
  --expect "the panel leaves once its closing animation has ended" "$q('.cs-panel') === null" \
  --emit nim-status '{"message":"No se pudo registrar el atajo ctrl+alt+t: otro programa ya lo usa","state":"error"}' \
  --expect "a long status stays on one line with an ellipsis, in the error colour" \
    "(() => { const s = $q('.head-status'), c = getComputedStyle(s);
       return s.scrollWidth > s.clientWidth && c.textOverflow === 'ellipsis' && c.color === 'rgb(201, 40, 46)'
         && s.getBoundingClientRect().height < 16; })()" \
  --eval "$q('[title=\"Configuración\"]').click()" \
  --expect "inputs are selectable and masked" \
    "getComputedStyle($q('.key-row input')).webkitUserSelect === 'text' && $q('.key-row input').type === 'password'" \
  --expect "the autostart switch shows on" "getComputedStyle($q('.switch .knob')).transform.includes('15')" \
  || status=1

# Drawn without compositing (no GPU) no backdrop filter is drawn, so the open select panel
# must hide the rows behind it by its own fill; composited, it keeps its light glass fill.
panel_alpha="(() => { const c = getComputedStyle($q('.cs-panel')).backgroundColor.match(/[\\d.]+/g).map(Number);
  return c.length > 3 ? c[3] : 1; })()"
"$preview" --flat --label main --answers "$tmp/main.json" --wait 1000 \
  --eval "$q('.cs-trigger').click()" \
  --expect "drawn flat, the open select panel is opaque enough to read its options" "$panel_alpha >= 0.9" \
  --expect "drawn flat, the sheen stands still" "getComputedStyle($q('.popover'), '::after').animationName === 'none'" \
  || status=1
"$preview" --label main --answers "$tmp/main.json" --wait 1000 \
  --eval "$q('.cs-trigger').click()" \
  --expect "composited, the open select panel keeps its glass fill" "Math.abs($panel_alpha - 0.22) < 0.01" \
  --expect "composited, the sheen moves" "getComputedStyle($q('.popover'), '::after').animationName === 'nim-wave'" \
  || status=1

long=$(python3 -c "import json; print(json.dumps({'lang': 'Inglés', 'text': 'palabra ' * 900}))")
"$preview" --label tooltip --wait 500 \
  --expect "nothing shows before the first event" "document.getElementById('root').innerHTML === ''" \
  --emit nim-tooltip '{"lang":"Español","text":"Primera línea\n  segunda con blancos"}' \
  --expect "the tip is 376px wide and asks for its height plus 4" \
    "__nimbrel.invoke('preview.calls').then((c) => $q('.tip').offsetWidth === 376 &&
       c.filter((x) => x.cmd === 'resize_tooltip').pop().args.height === $q('.tip').offsetHeight + 4)" \
  --expect "line breaks and blanks are kept" \
    "getComputedStyle($q('.tip-text')).whiteSpace === 'pre-wrap' && $q('.tip-text').getClientRects()[0].height > 30" \
  --expect "the caption shows in capitals" "getComputedStyle($q('.tip-lang')).textTransform === 'uppercase'" \
  --emit nim-tooltip '{"lang":"error","text":"Error de red: timeout"}' \
  --expect "an error caption reads Error in red" \
    "$q('.tip-lang').textContent === 'Error' && getComputedStyle($q('.tip-lang')).color === 'rgb(201, 40, 46)'" \
  --emit nim-tooltip "$long" \
  --expect "a long text scrolls inside a 360px area and the window stays under 420px" \
    "__nimbrel.invoke('preview.calls').then((c) => $q('.tip-text').clientHeight === 360 &&
       c.filter((x) => x.cmd === 'resize_tooltip').pop().args.height < 420)" \
  || status=1

exit $status
