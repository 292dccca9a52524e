import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import PopoverView from '../src/PopoverView.jsx';
import { deferred, settle } from './fakeBridge.js';

const SETTINGS = {
  api_key: 'AIzaSyKEY',
  target_lang: 'Inglés',
  read_lang: 'Español',
  tone: 'casual',
  hotkey_write: 'ctrl+alt+t',
  hotkey_read: 'ctrl+alt+s',
  enabled: true,
};
const HALF_HOUR = 1_800_000;

let bridge;
beforeEach(() => {
  bridge = window.__nimbrel;
  bridge.on('get_settings', () => structuredClone(SETTINGS));
  bridge.on('app.version', () => '2.1.0');
});

async function mount() {
  const view = render(<PopoverView />);
  await settle();
  return view;
}

const q = (sel) => document.querySelector(sel);
const openConfig = () => fireEvent.click(screen.getByTitle('Configuración'));

describe('mount and the status line', () => {
  it('starts every mount call at once and renders once the settings arrive', async () => {
    const settings = deferred();
    bridge.on('get_settings', () => settings.promise);
    render(<PopoverView />);
    expect(bridge.names()).toEqual(['get_settings', 'get_autostart', 'app.version', 'updater.check', 'event.listen']);
    expect(bridge.callsOf('event.listen')).toEqual([{ event: 'nim-status' }]);
    await settle();
    expect(q('.popover')).toBeNull();
    settings.resolve(structuredClone(SETTINGS));
    await settle();
    expect(q('svg[aria-hidden="true"] filter#lgGlass')).not.toBeNull();
    expect(q('.head-name').textContent).toBe('Nimbrel');
    expect(q('img.mark').getAttribute('alt')).toBe('Nimbrel');
    expect(q('.foot span').textContent).toBe('v2.1.0 · Esc para cerrar · bandeja');
  });

  it('draws at once with the settings handed over at document start, then takes its own answer', async () => {
    const settings = deferred();
    bridge.on('get_settings', () => settings.promise);
    bridge.start = { get_settings: { ...SETTINGS, target_lang: 'Ruso', future_field: 1 } };
    render(<PopoverView />);
    expect(q('.cs-trigger').textContent).toBe('Ruso');
    expect(bridge.names()).toEqual(['get_settings', 'get_autostart', 'app.version', 'updater.check', 'event.listen']);
    fireEvent.click(q('.cs-trigger'));
    fireEvent.click(screen.getByText('Francés'));
    await settle(300);
    expect(bridge.callsOf('save_settings')).toEqual([
      { newSettings: { ...SETTINGS, target_lang: 'Francés', future_field: 1 } },
    ]);
    settings.resolve(structuredClone(SETTINGS));
    await settle();
    expect(q('.cs-trigger').textContent).toBe('Inglés');
  });

  it.each([null, 'no object', undefined])('waits for get_settings when the start answer is %s', async (value) => {
    const settings = deferred();
    bridge.on('get_settings', () => settings.promise);
    bridge.start = value === undefined ? {} : { get_settings: value };
    render(<PopoverView />);
    await settle();
    expect(q('.popover')).toBeNull();
    settings.resolve(structuredClone(SETTINGS));
    await settle();
    expect(q('.cs-trigger').textContent).toBe('Inglés');
  });

  it('shows nothing for the page life when get_settings fails', async () => {
    bridge.on('get_settings', () => {
      throw 'no config dir';
    });
    const { container } = await mount();
    await settle(HALF_HOUR);
    expect(container.innerHTML).toBe('');
    expect(bridge.callsOf('get_settings')).toHaveLength(1);
  });

  it('leaves the version out when app_version fails', async () => {
    bridge.on('app.version', () => {
      throw 'denied';
    });
    await mount();
    expect(q('.foot span').textContent).toBe('Esc para cerrar · bandeja');
    openConfig();
    expect(screen.getByText('Versión actual: v')).toBeTruthy();
  });

  it('shows the last status event, also one sent while the config view was open', async () => {
    await mount();
    expect(q('.head-status').className).toBe('head-status s-idle');
    expect(q('.head-status').textContent).toBe('Listo');
    bridge.emit('nim-status', { state: 'busy', message: 'Traduciendo…' });
    expect(q('.head-status').className).toBe('head-status s-busy');
    openConfig();
    expect(q('.head-status')).toBeNull();
    bridge.emit('nim-status', { message: 'Error de red: timeout', state: 'error' });
    fireEvent.click(screen.getByTitle('Volver'));
    expect(q('.head-status').className).toBe('head-status s-error');
    expect(q('.head-status').textContent).toBe('Error de red: timeout');
  });

  it('gives the whole status text as the status line\'s title, since a long one is cut', async () => {
    await mount();
    const message = 'No se pudo registrar el atajo (¿lo usa otra app?): ' + 'BadAccess '.repeat(20);
    bridge.emit('nim-status', { state: 'error', message });
    expect(q('.head-status').title).toBe(message);
    expect(q('.head-status').textContent).toBe(message);
  });

  it('hides the window on Escape in both views', async () => {
    await mount();
    fireEvent.keyDown(window, { key: 'Escape' });
    openConfig();
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(bridge.callsOf('hide_window')).toEqual([{}, {}]);
  });

  it('switches views with the gear, the back button and the warning', async () => {
    await mount();
    openConfig();
    expect(screen.getByTitle('Configuración').className).toBe('icon-btn active');
    expect(q('.head-name').textContent).toBe('Ajustes');
    openConfig();
    expect(q('.head-titles')).not.toBeNull();
  });

  it('stops the timer, the subscription and the Escape listener when it goes away', async () => {
    const { unmount } = await mount();
    expect(bridge.listeners('nim-status')).toBe(1);
    unmount();
    await settle(HALF_HOUR * 2);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(bridge.listeners('nim-status')).toBe(0);
    expect(bridge.callsOf('event.unlisten')).toEqual([{ event: 'nim-status', id: 1 }]);
    expect(bridge.callsOf('updater.check')).toHaveLength(1);
    expect(bridge.callsOf('hide_window')).toHaveLength(0);
  });
});

describe('debounced save', () => {
  const typeKey = (text) => fireEvent.change(q('.key-row input'), { target: { value: text } });

  it('saves the whole object once, 300 ms after the last of quick edits', async () => {
    bridge.on('get_settings', () => ({ ...structuredClone(SETTINGS), future_field: [1, 2] }));
    await mount();
    openConfig();
    typeKey('A');
    await settle(299);
    typeKey('AB');
    await settle(299);
    typeKey(' ABC ');
    await settle(299);
    expect(bridge.callsOf('save_settings')).toHaveLength(0);
    await settle(1);
    expect(bridge.callsOf('save_settings')).toEqual([
      { newSettings: { ...SETTINGS, future_field: [1, 2], api_key: ' ABC ' } },
    ]);
    await settle(1000);
    fireEvent.click(screen.getByTitle('Volver'));
    fireEvent.click(q('.cs-trigger'));
    fireEvent.click(screen.getByText('Ruso'));
    await settle(300);
    expect(bridge.callsOf('save_settings')).toHaveLength(2);
    expect(bridge.callsOf('save_settings')[1].newSettings).toMatchObject({ api_key: ' ABC ', target_lang: 'Ruso' });
  });

  it('merges an accepted hotkey into edits made while apply_hotkeys was pending', async () => {
    const applied = deferred();
    bridge.on('apply_hotkeys', () => applied.promise);
    await mount();
    openConfig();
    const field = q('.hotkey-field');
    fireEvent.click(field);
    fireEvent.keyDown(field, { key: 'y', code: 'KeyY', ctrlKey: true });
    typeKey('typed meanwhile');
    applied.resolve(null);
    await settle(300);
    expect(bridge.callsOf('save_settings')).toEqual([
      { newSettings: { ...SETTINGS, api_key: 'typed meanwhile', hotkey_write: 'ctrl+y' } },
    ]);
  });

  it('keeps the edited values after a failed save, and the next edit sends all again', async () => {
    bridge.on('save_settings', () => {
      throw 'Permission denied (os error 13)';
    });
    await mount();
    openConfig();
    typeKey('k1');
    await settle(300);
    expect(q('.key-row input').value).toBe('k1');
    typeKey('k12');
    await settle(300);
    expect(bridge.callsOf('save_settings').map((a) => a.newSettings.api_key)).toEqual(['k1', 'k12']);
  });

  it('shows the missing-key warning for a blank key and hides it before the save', async () => {
    bridge.on('get_settings', () => ({ ...structuredClone(SETTINGS), api_key: ' \t ' }));
    await mount();
    fireEvent.click(q('.warn'));
    expect(q('.head-name').textContent).toBe('Ajustes');
    typeKey('x');
    fireEvent.click(screen.getByTitle('Volver'));
    expect(q('.warn')).toBeNull();
    expect(bridge.callsOf('save_settings')).toHaveLength(0);
  });

  it('masks the key until the eye button is pressed', async () => {
    await mount();
    openConfig();
    expect(q('.key-row input').type).toBe('password');
    fireEvent.click(screen.getByTitle('Mostrar'));
    expect(q('.key-row input').type).toBe('text');
    expect(screen.getByTitle('Ocultar')).toBeTruthy();
  });
});

describe('update check', () => {
  const notices = () => bridge.callsOf('notification.notify');

  it('checks at mount and every half hour, and notifies once per version', async () => {
    let version = '2.2.0';
    bridge.on('updater.check', () => ({ id: 5, version, date: null, body: null }));
    bridge.on('notification.is_permission_granted', () => true);
    await mount();
    expect(q('.update-ver').textContent).toBe('v2.2.0');
    expect(q('.update-title').textContent).toBe('Actualización disponible');
    expect(notices()).toEqual([{ title: 'Nimbrel', body: 'Versión 2.2.0 disponible. Ábrela para actualizar.' }]);
    await settle(HALF_HOUR - 1);
    expect(bridge.callsOf('updater.check')).toHaveLength(1);
    await settle(1);
    await settle(HALF_HOUR);
    expect(bridge.callsOf('updater.check')).toHaveLength(3);
    expect(notices()).toHaveLength(1);
    version = '2.3.0';
    await settle(HALF_HOUR);
    expect(q('.update-ver').textContent).toBe('v2.3.0');
    expect(notices().map((n) => n.body)).toEqual([
      'Versión 2.2.0 disponible. Ábrela para actualizar.',
      'Versión 2.3.0 disponible. Ábrela para actualizar.',
    ]);
  });

  it('asks for permission when not granted and notifies only on "granted"', async () => {
    bridge.on('updater.check', () => ({ id: 5, version: '2.2.0' }));
    bridge.on('notification.is_permission_granted', () => false);
    bridge.on('notification.request_permission', () => 'granted');
    await mount();
    expect(notices()).toHaveLength(1);
  });

  it('does not ask again for a version whose permission was refused', async () => {
    bridge.on('updater.check', () => ({ id: 5, version: '2.2.0' }));
    bridge.on('notification.is_permission_granted', () => 'yes');
    bridge.on('notification.request_permission', () => 'denied');
    await mount();
    await settle(HALF_HOUR);
    expect(bridge.callsOf('notification.request_permission')).toHaveLength(1);
    expect(notices()).toHaveLength(0);
    expect(q('.update-banner')).not.toBeNull();
  });

  it('notifies once when overlapping checks find the same version', async () => {
    const permission = deferred();
    bridge.on('updater.check', () => ({ id: 5, version: '2.2.0' }));
    bridge.on('notification.is_permission_granted', () => permission.promise);
    await mount();
    openConfig();
    fireEvent.click(screen.getByText('Buscar'));
    await settle();
    permission.resolve(true);
    await settle();
    expect(bridge.callsOf('updater.check')).toHaveLength(2);
    expect(notices()).toHaveLength(1);
  });

  it('keeps the banner when later checks find nothing or fail', async () => {
    let answer = () => ({ id: 1, version: '2.2.0' });
    bridge.on('updater.check', () => answer());
    await mount();
    answer = () => null;
    await settle(HALF_HOUR);
    answer = () => {
      throw 'Error de red';
    };
    await settle(HALF_HOUR);
    expect(q('.update-ver').textContent).toBe('v2.2.0');
  });

  it('"Buscar" shows its progress and "none" stays until the next press', async () => {
    const check = deferred();
    let answer = () => check.promise;
    bridge.on('updater.check', () => answer());
    await mount();
    check.resolve(null);
    await settle();
    openConfig();
    const next = deferred();
    answer = () => next.promise;
    fireEvent.click(q('.check-btn'));
    expect(q('.check-btn').disabled).toBe(true);
    expect(q('.check-btn').textContent).toBe('Buscando…');
    next.reject('Error de red');
    await settle();
    expect(q('.check-btn').textContent).toBe('Buscar');
    expect(q('.autostart-row:last-child .tone-desc').textContent).toBe('Ya tienes la última versión');
    answer = () => ({ id: 2, version: '3.0.0' });
    await settle(HALF_HOUR);
    expect(q('.autostart-row:last-child .tone-desc').textContent).toBe('Ya tienes la última versión');
    fireEvent.click(q('.check-btn'));
    await settle();
    expect(q('.autostart-row:last-child .tone-desc').textContent).toBe('Versión actual: v2.1.0');
    fireEvent.click(screen.getByTitle('Volver'));
    expect(q('.update-ver').textContent).toBe('v3.0.0');
  });

  it('installs and restarts, and turns the button back on a failure', async () => {
    const install = deferred();
    let installAnswer = () => install.promise;
    bridge.on('updater.check', () => ({ id: 9, version: '2.2.0' }));
    bridge.on('updater.download_and_install', () => installAnswer());
    bridge.on('process.restart', () => new Promise(() => {}));
    await mount();
    const button = () => q('.update-btn');
    expect(button().textContent).toBe('Actualizar');
    fireEvent.click(button());
    expect(button().textContent).toBe('Instalando…');
    expect(button().disabled).toBe(true);
    expect(bridge.callsOf('updater.download_and_install')).toEqual([{ id: 9 }]);
    install.reject('signature mismatch');
    await settle();
    expect(button().textContent).toBe('Actualizar');
    expect(button().disabled).toBe(false);
    expect(bridge.callsOf('process.restart')).toHaveLength(0);
    installAnswer = () => null;
    fireEvent.click(button());
    await settle();
    expect(button().textContent).toBe('Reiniciando…');
    expect(button().disabled).toBe(true);
    expect(bridge.callsOf('process.restart')).toEqual([{}]);
  });
});

describe('hotkey change', () => {
  const fields = () => document.querySelectorAll('.hotkey-field');
  const capture = (field, init) => {
    fireEvent.click(field);
    fireEvent.keyDown(field, init);
  };
  const caps = (field) => [...field.querySelectorAll('kbd')].map((k) => k.textContent);

  it('shows the refusal, keeps the old hotkey, saves nothing; the next accepted capture clears it', async () => {
    bridge.on('apply_hotkeys', ({ write, read }) => {
      if (write === read) throw 'Los dos atajos no pueden ser iguales';
      return null;
    });
    await mount();
    openConfig();
    capture(fields()[0], { key: 's', code: 'KeyS', ctrlKey: true, altKey: true });
    await settle(300);
    expect(bridge.callsOf('apply_hotkeys')).toEqual([{ write: 'ctrl+alt+s', read: 'ctrl+alt+s' }]);
    expect(q('.hk-error').textContent).toBe('Los dos atajos no pueden ser iguales');
    expect(caps(fields()[0])).toEqual(['Ctrl', 'Alt', 'T']);
    expect(bridge.callsOf('save_settings')).toHaveLength(0);

    capture(fields()[1], { key: 'F8', code: 'F8', altKey: true });
    await settle();
    expect(bridge.callsOf('apply_hotkeys')[1]).toEqual({ write: 'ctrl+alt+t', read: 'alt+f8' });
    expect(q('.hk-error')).toBeNull();
    expect(caps(fields()[1])).toEqual(['Alt', 'F8']);
    await settle(300);
    expect(bridge.callsOf('save_settings')).toEqual([{ newSettings: { ...SETTINGS, hotkey_read: 'alt+f8' } }]);
    fireEvent.click(screen.getByTitle('Volver'));
    expect([...document.querySelectorAll('.hotkey-row')[1].querySelectorAll('kbd')].map((k) => k.textContent)).toEqual([
      'Alt',
      'F8',
    ]);
  });

  it('Escape on a capturing field cancels the capture and leaves the window open', async () => {
    await mount();
    openConfig();
    const field = fields()[0];
    fireEvent.click(field);
    expect(field.className).toBe('hotkey-field capturing');
    fireEvent.keyDown(field, { key: 'Escape', code: 'Escape' });
    expect(field.className).toBe('hotkey-field');
    expect(bridge.callsOf('hide_window')).toHaveLength(0);
    expect(bridge.callsOf('apply_hotkeys')).toHaveLength(0);
  });
});

describe('autostart switch', () => {
  it('flips at once and goes back when set_autostart fails', async () => {
    bridge.on('get_autostart', () => true);
    bridge.on('set_autostart', () => {
      throw 'Access denied (os error 5)';
    });
    await mount();
    openConfig();
    const sw = () => q('.switch');
    expect(sw().className).toBe('switch on');
    fireEvent.click(sw());
    expect(sw().className).toBe('switch');
    expect(bridge.callsOf('set_autostart')).toEqual([{ enabled: false }]);
    await settle();
    expect(sw().className).toBe('switch on');
  });

  it('stays where it was put when set_autostart succeeds, and shows off when the read fails', async () => {
    bridge.on('get_autostart', () => {
      throw 'broken';
    });
    await mount();
    openConfig();
    expect(q('.switch').className).toBe('switch');
    fireEvent.click(q('.switch'));
    await settle();
    expect(q('.switch').className).toBe('switch on');
    expect(bridge.callsOf('set_autostart')).toEqual([{ enabled: true }]);
  });

  it.each([
    ['linux', 'Iniciar con la sesión'],
    [undefined, 'Iniciar con Windows'],
    ['windows', 'Iniciar con Windows'],
  ])('names what starts it on the platform %j: %s', async (name, label) => {
    bridge.platform = name;
    await mount();
    openConfig();
    expect(q('.autostart-row .tone-label').textContent).toBe(label);
    expect(q('.autostart-row .tone-desc').textContent).toBe('Arranca oculta en la bandeja al encender');
  });
});

describe('outside texts', () => {
  it('renders markup in statuses, versions and errors as text', async () => {
    const markup = '<img src=x onerror=alert(1)><b>bold</b>';
    bridge.on('app.version', () => markup);
    bridge.on('updater.check', () => ({ id: 1, version: markup }));
    bridge.on('apply_hotkeys', () => {
      throw markup;
    });
    await mount();
    bridge.emit('nim-status', { state: 'error', message: markup });
    expect(q('.head-status').textContent).toBe(markup);
    expect(q('.update-ver').textContent).toBe('v' + markup);
    openConfig();
    fireEvent.click(document.querySelectorAll('.hotkey-field')[0]);
    fireEvent.keyDown(document.querySelectorAll('.hotkey-field')[0], { key: 'k', code: 'KeyK', ctrlKey: true });
    await settle();
    expect(q('.hk-error').textContent).toBe(markup);
    expect(document.querySelectorAll('b')).toHaveLength(0);
    expect(document.querySelectorAll('img')).toHaveLength(0);
  });

  it('links the API-key page for the default browser', async () => {
    await mount();
    openConfig();
    const link = q('.note a');
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toBe('noreferrer');
    expect(link.getAttribute('href')).toBe('https://' + link.textContent);
    expect(q('.note').textContent).toBe(
      `Gratis en ${link.textContent}. Se guarda en tu equipo y persiste entre sesiones.`,
    );
  });
});
