// The page's only way to the native side: the object that the shell's
// document-start script puts on the window. Nothing else is added globally.

function host() {
  const h = window.__nimbrel;
  if (!h) throw new Error('page bridge missing');
  return h;
}

// The label of the window this page runs in ("main" or "tooltip").
export function label() {
  const h = window.__nimbrel;
  return h && typeof h.label === 'string' ? h.label : '';
}

// The platform the shell names ("linux"); empty when it names none.
export function platform() {
  const h = window.__nimbrel;
  return h && typeof h.platform === 'string' ? h.platform : '';
}

// The answer that the shell took for the command `name` as this page was about to
// load, so that the page can draw before its own call answers; undefined when
// there is none.
export function startAnswer(name) {
  const start = window.__nimbrel?.start;
  return start && Object.hasOwn(start, name) ? start[name] : undefined;
}

// Calls a native command or host service; resolves with its answer and
// rejects with its failure text.
export function invoke(name, args = {}) {
  try {
    return host().invoke(name, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

// Subscribes to a native event; resolves with the function that ends the
// subscription. The handler gets { event, payload }.
export function listen(event, handler) {
  try {
    return host().listen(event, handler);
  } catch (e) {
    return Promise.reject(e);
  }
}

// Subscribes for the life of a component. Gives the clean-up, which ends the
// subscription once it has been made; a failed subscription is dropped.
export function subscribe(event, handler) {
  const made = listen(event, handler);
  made.catch(() => {});
  return () => {
    made.then((unlisten) => unlisten()).catch(() => {});
  };
}

// Host services of the shell, under the names the pages know them by.
export const app_version = () => invoke('app.version', {});
// null when there is no newer version, else the update record (its id is the native handle).
export const check_update = () => invoke('updater.check', {});
export const install_update = (update) => invoke('updater.download_and_install', { id: update.id });
export const restart_app = () => invoke('process.restart', {});
export const notification_permission = () => invoke('notification.is_permission_granted', {});
export const request_notification_permission = () => invoke('notification.request_permission', {});
// Fire and forget: nothing is awaited and nothing comes back.
export function show_notification({ title, body }) {
  invoke('notification.notify', { title, body }).catch(() => {});
}
