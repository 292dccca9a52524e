// Marks the document element with "nim-hidden" while the window is hidden, so that the
// style sheet can stop what nobody can see (the endless sheen).

let installed = false;

export function trackWindowVisibility() {
  if (installed) return;
  installed = true;
  const mark = () =>
    document.documentElement.classList.toggle('nim-hidden', document.visibilityState === 'hidden');
  mark();
  document.addEventListener('visibilitychange', mark);
}
