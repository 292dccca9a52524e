// Keeps the web view's browser behaviour (context menu, reload, find, print,
// downloads, page source, zoom) away from the user in both windows.

const CTRL_KEYS = new Set(['r', 'p', 'f', 'g', 'j', 'u', '+', '-', '0']);

let installed = false;

export function installPageGuards() {
  if (installed) return;
  installed = true;
  document.addEventListener('contextmenu', (e) => e.preventDefault());
  document.addEventListener('keydown', (e) => {
    const k = String(e.key ?? '').toLowerCase();
    if (k === 'f5' || k === 'f3' || (e.ctrlKey && CTRL_KEYS.has(k))) e.preventDefault();
  });
}
