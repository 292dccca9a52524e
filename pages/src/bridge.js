// The page's only way to the native side: the object that the shell's
// document-start script puts on the window. Nothing else is added globally.

function host() {
  const h = window.__nimbrel;
  if (!h) throw new Error('page bridge missing');
  return h;
}

// The label of the window this page runs in ("main" or "tooltip").
export function windowLabel() {
  const h = window.__nimbrel;
  return h && typeof h.label === 'string' ? h.label : '';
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

// Ends a subscription once it has been made; a failed one is dropped.
export function unlistenLater(subscription) {
  subscription
    .then((unlisten) => unlisten())
    .catch(() => {});
}

// Host services of the shell.
export const appVersion = () => invoke('app.version', {});
export const checkUpdate = () => invoke('updater.check', {});
export const installUpdate = (update) => invoke('updater.download_and_install', { id: update.id });
export const restartApp = () => invoke('process.restart', {});
export const notificationPermission = () => invoke('notification.is_permission_granted', {});
export const requestNotificationPermission = () => invoke('notification.request_permission', {});
// Fire and forget: nothing is awaited and nothing comes back.
export function showNotification({ title, body }) {
  invoke('notification.notify', { title, body }).catch(() => {});
}
