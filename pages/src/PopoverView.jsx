import { useEffect, useRef, useState } from 'react';
import appIcon from './assets/app-icon.png';
import {
  app_version,
  check_update,
  install_update,
  invoke,
  notification_permission,
  platform,
  request_notification_permission,
  restart_app,
  show_notification,
  startAnswer,
  subscribe,
} from './bridge.js';
import { CustomSelect, HotkeyField, KeyCaps, LANGUAGES, TONES } from './controls.jsx';
import { ArrowIcon, EyeIcon, EyeOffIcon, GearIcon } from './icons.jsx';

export const SAVE_DELAY_MS = 300;
export const UPDATE_CHECK_INTERVAL_MS = 1_800_000;

const API_KEY_PAGE = 'https://aistudio.google.com/app/apikey';
const API_KEY_PAGE_TEXT = 'aistudio.google.com/app/apikey';

const LANGUAGE_OPTIONS = LANGUAGES.map((name) => ({ value: name, label: name }));
const TONE_OPTIONS = TONES.map((t) => ({ value: t.id, label: t.label, desc: t.desc }));

// What starts the program at login where it runs.
const autostartLabel = () => (platform() === 'linux' ? 'Iniciar con la sesión' : 'Iniciar con Windows');

const text = (v) => (v == null ? '' : String(v));
const ignore = () => {};

function GlassFilter() {
  return (
    <svg aria-hidden="true" width="0" height="0" style={{ position: 'absolute' }}>
      <filter
        id="lgGlass"
        x="-20%"
        y="-20%"
        width="140%"
        height="140%"
        colorInterpolationFilters="sRGB"
      >
        <feTurbulence type="fractalNoise" baseFrequency="0.009 0.013" numOctaves="2" seed="14" result="noise" />
        <feGaussianBlur in="noise" stdDeviation="1.5" result="soft" />
        <feDisplacementMap in="SourceGraphic" in2="soft" scale="22" xChannelSelector="R" yChannelSelector="G" />
      </filter>
    </svg>
  );
}

// The settings as the page loaded, when the shell handed them over: the first view
// draws with them, and the answer of the page's own get_settings replaces them.
function startSettings() {
  const s = startAnswer('get_settings');
  return s !== null && typeof s === 'object' ? s : null;
}

export default function PopoverView() {
  const [settings, setSettings] = useState(startSettings);
  const [status, setStatus] = useState({ state: 'idle', message: 'Listo' });
  const [view, setView] = useState('main');
  const [showApiKey, setShowApiKey] = useState(false);
  const [autostart, setAutostart] = useState(false);
  const [update, setUpdate] = useState(null);
  const [updateInstall, setUpdateInstall] = useState('idle');
  const [appVersion, setAppVersion] = useState('');
  const [updateCheck, setUpdateCheck] = useState('idle');
  const [hotkeyError, setHotkeyError] = useState('');

  const saveTimer = useRef(null);
  const notifiedVersion = useRef(null);
  // The newest settings, edits not yet rendered included, so quick edits merge.
  const latestSettings = useRef(settings);

  const updateSettings = (patch) => {
    const current = latestSettings.current;
    if (current === null) return;
    const next = { ...current, ...patch };
    latestSettings.current = next;
    setSettings(next);
    clearTimeout(saveTimer.current);
    saveTimer.current = setTimeout(() => {
      saveTimer.current = null;
      invoke('save_settings', { newSettings: next }).catch(ignore);
    }, SAVE_DELAY_MS);
  };

  // Gives the update record found, or null; failures give null silently.
  const checkForUpdate = async () => {
    try {
      const found = await check_update();
      if (found == null) return null;
      setUpdate(found);
      if (found.version !== notifiedVersion.current) {
        // Noted before the first wait, so overlapping checks notify once.
        notifiedVersion.current = found.version;
        let allowed = (await notification_permission()) === true;
        if (!allowed) allowed = (await request_notification_permission()) === 'granted';
        if (allowed) {
          show_notification({
            title: 'Nimbrel',
            body: `Versión ${found.version} disponible. Ábrela para actualizar.`,
          });
        }
      }
      return found;
    } catch {
      return null;
    }
  };

  useEffect(() => {
    invoke('get_settings', {})
      .then((s) => {
        latestSettings.current = s;
        setSettings(s);
      })
      .catch(ignore);
    invoke('get_autostart', {})
      .then((on) => setAutostart(on === true))
      .catch(ignore);
    app_version()
      .then((v) => setAppVersion(text(v)))
      .catch(ignore);
    checkForUpdate();
    const interval = setInterval(checkForUpdate, UPDATE_CHECK_INTERVAL_MS);
    const endStatus = subscribe('nim-status', (e) => setStatus(e.payload));
    const onKeyDown = (e) => {
      if (e.key === 'Escape') invoke('hide_window', {}).catch(ignore);
    };
    window.addEventListener('keydown', onKeyDown);
    return () => {
      clearInterval(interval);
      endStatus();
      window.removeEventListener('keydown', onKeyDown);
    };
    // Mount-time work only: what it uses are refs and state setters.
  }, []);

  const checkUpdatesNow = async () => {
    setUpdateCheck('checking');
    const found = await checkForUpdate();
    setUpdateCheck(found ? 'idle' : 'none');
  };

  const applyUpdate = async () => {
    if (update === null) return;
    setUpdateInstall('downloading');
    try {
      await install_update(update);
      setUpdateInstall('done');
      await restart_app();
    } catch {
      setUpdateInstall('idle');
    }
  };

  const changeHotkey = async (field, combo) => {
    const candidate = { ...settings, [field]: combo };
    try {
      await invoke('apply_hotkeys', { write: candidate.hotkey_write, read: candidate.hotkey_read });
    } catch (e) {
      setHotkeyError(text(e));
      return;
    }
    setHotkeyError('');
    updateSettings({ [field]: combo });
  };

  const toggleAutostart = () => {
    const next = !autostart;
    setAutostart(next);
    invoke('set_autostart', { enabled: next }).catch(() => setAutostart(!next));
  };

  if (settings === null) return null;

  const apiKey = text(settings.api_key);
  const updateButtonText =
    updateInstall === 'downloading' ? 'Instalando…' : updateInstall === 'done' ? 'Reiniciando…' : 'Actualizar';

  const mainBody = (
    <>
      {update && (
        <div className="update-banner">
          <div className="update-text">
            <span className="update-title">Actualización disponible</span>
            <span className="update-ver">v{text(update.version)}</span>
          </div>
          <button className="update-btn" disabled={updateInstall !== 'idle'} onClick={applyUpdate}>
            {updateButtonText}
          </button>
        </div>
      )}
      {apiKey.trim() === '' && (
        <button className="warn" onClick={() => setView('config')}>
          Falta la API key de Gemini — configúrala aquí
        </button>
      )}
      <div className="section-label">Traducir a</div>
      <CustomSelect
        value={settings.target_lang}
        options={LANGUAGE_OPTIONS}
        onChange={(v) => updateSettings({ target_lang: v })}
      />
      <div className="section-label">Leer selección en</div>
      <CustomSelect
        value={settings.read_lang}
        options={LANGUAGE_OPTIONS}
        onChange={(v) => updateSettings({ read_lang: v })}
      />
      <div className="section-label">Tono de escritura</div>
      <CustomSelect value={settings.tone} options={TONE_OPTIONS} onChange={(v) => updateSettings({ tone: v })} />
      <div className="hotkey-hint">
        <div className="hotkey-row">
          <span>Traducir campo activo</span>
          <KeyCaps value={text(settings.hotkey_write)} />
        </div>
        <div className="hotkey-row">
          <span>Leer selección (tooltip)</span>
          <KeyCaps value={text(settings.hotkey_read)} />
        </div>
      </div>
    </>
  );

  const configBody = (
    <>
      <div className="section-label">API key de Gemini (gratis)</div>
      <div className="key-row">
        <input
          type={showApiKey ? 'text' : 'password'}
          value={apiKey}
          spellCheck={false}
          placeholder="AIza…"
          onChange={(e) => updateSettings({ api_key: e.target.value })}
        />
        <button className="icon-btn" title={showApiKey ? 'Ocultar' : 'Mostrar'} onClick={() => setShowApiKey((s) => !s)}>
          {showApiKey ? <EyeOffIcon /> : <EyeIcon />}
        </button>
      </div>
      <p className="note">
        Gratis en{' '}
        <a href={API_KEY_PAGE} target="_blank" rel="noreferrer">
          {API_KEY_PAGE_TEXT}
        </a>
        . Se guarda en tu equipo y persiste entre sesiones.
      </p>
      <div className="section-label">Atajos de teclado</div>
      <div className="hk-row">
        <span className="hk-label">Traducir campo</span>
        <HotkeyField value={text(settings.hotkey_write)} onCapture={(c) => changeHotkey('hotkey_write', c)} />
      </div>
      <div className="hk-row">
        <span className="hk-label">Leer selección</span>
        <HotkeyField value={text(settings.hotkey_read)} onCapture={(c) => changeHotkey('hotkey_read', c)} />
      </div>
      {hotkeyError !== '' && <p className="hk-error">{hotkeyError}</p>}
      <div className="section-label">Sistema</div>
      <div className="autostart-row">
        <span className="autostart-text">
          <span className="tone-label">{autostartLabel()}</span>
          <span className="tone-desc">Arranca oculta en la bandeja al encender</span>
        </span>
        <button className={'switch' + (autostart ? ' on' : '')} onClick={toggleAutostart}>
          <span className="knob" />
        </button>
      </div>
      <div className="autostart-row">
        <span className="autostart-text">
          <span className="tone-label">Actualizaciones</span>
          <span className="tone-desc">
            {updateCheck === 'none' ? 'Ya tienes la última versión' : `Versión actual: v${appVersion}`}
          </span>
        </span>
        <button className="check-btn" disabled={updateCheck === 'checking'} onClick={checkUpdatesNow}>
          {updateCheck === 'checking' ? 'Buscando…' : 'Buscar'}
        </button>
      </div>
    </>
  );

  return (
    <>
      <GlassFilter />
      <div className="popover">
        <header className="head">
          {view === 'config' ? (
            <div className="head-left">
              <button className="icon-btn" title="Volver" onClick={() => setView('main')}>
                <ArrowIcon />
              </button>
              <span className="head-name">Ajustes</span>
            </div>
          ) : (
            <div className="head-left">
              <img className="mark" src={appIcon} alt="Nimbrel" />
              <div className="head-titles">
                <span className="head-name">Nimbrel</span>
                <span className={'head-status s-' + text(status?.state)} title={text(status?.message)}>
                  {text(status?.message)}
                </span>
              </div>
            </div>
          )}
          <div className="head-right">
            <button
              className={'icon-btn' + (view === 'config' ? ' active' : '')}
              title="Configuración"
              onClick={() => setView(view === 'main' ? 'config' : 'main')}
            >
              <GearIcon />
            </button>
          </div>
        </header>
        <main className="body">{view === 'config' ? configBody : mainBody}</main>
        <footer className="foot">
          <span>
            {appVersion !== '' ? `v${appVersion} · ` : ''}
            Esc para cerrar · bandeja
          </span>
        </footer>
      </div>
    </>
  );
}
