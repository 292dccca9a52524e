import { useEffect, useRef, useState } from 'react';
import { CheckIcon, ChevronIcon } from './icons.jsx';

// The values stored in the settings and understood by the native side.
export const LANGUAGES = [
  'Inglés',
  'Español',
  'Francés',
  'Alemán',
  'Portugués',
  'Italiano',
  'Japonés',
  'Coreano',
  'Chino simplificado',
  'Ruso',
];

export const TONES = [
  { id: 'casual', label: 'Casual', desc: 'Chat entre amigos, Discord' },
  { id: 'neutro', label: 'Neutro', desc: 'Traducción fiel, sin estilo' },
  { id: 'formal', label: 'Formal', desc: 'Educado y correcto' },
  { id: 'profesional', label: 'Profesional', desc: 'Entorno laboral' },
];

export const KEY_LABELS = { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', space: 'Space' };

export function keyLabel(part) {
  return Object.hasOwn(KEY_LABELS, part) ? KEY_LABELS[part] : part.toUpperCase();
}

export function KeyCaps({ value }) {
  return (
    <span className="keys">
      {value.split('+').map((part, i) => (
        <kbd key={i}>{keyLabel(part)}</kbd>
      ))}
    </span>
  );
}

// Room that an open panel is assumed to need: the options' rows, capped at the
// list's maximum height, plus the panel's padding.
function neededHeight(count) {
  return Math.min(216, 41 * count) + 8;
}

export function CustomSelect({ value, options, onChange }) {
  const [open, setOpen] = useState(false);
  const [present, setPresent] = useState(false);
  const [upward, setUpward] = useState(false);
  const rootRef = useRef(null);

  useEffect(() => {
    if (!open) return undefined;
    const onMouseDown = (e) => {
      if (rootRef.current && !rootRef.current.contains(e.target)) setOpen(false);
    };
    document.addEventListener('mousedown', onMouseDown);
    return () => document.removeEventListener('mousedown', onMouseDown);
  }, [open]);

  const onTrigger = () => {
    if (open) {
      setOpen(false);
      return;
    }
    // The panel is out of the flow, so the root's box is the trigger's.
    const box = rootRef.current.getBoundingClientRect();
    const below = window.innerHeight - box.bottom;
    setUpward(below < neededHeight(options.length) && box.top > below);
    setPresent(true);
    setOpen(true);
  };

  // The panel leaves only once its closing animation has played out.
  const onAnimationEnd = () => {
    if (!open) setPresent(false);
  };

  const current = options.find((o) => o.value === value);
  const className = 'cs' + (open ? ' open' : '') + (upward ? ' up' : '');

  return (
    <div className={className} ref={rootRef}>
      <button className="cs-trigger" onClick={onTrigger}>
        <span>{current ? current.label : value}</span>
        <ChevronIcon />
      </button>
      {present && (
        <div className={'cs-panel ' + (open ? 'cs-enter' : 'cs-leave')} onAnimationEnd={onAnimationEnd}>
          <div className="cs-scroll">
            {options.map((o) => {
              const selected = o.value === value;
              return (
                <button
                  key={o.value}
                  className={'cs-option' + (selected ? ' selected' : '')}
                  onClick={() => {
                    onChange(o.value);
                    setOpen(false);
                  }}
                >
                  <span className="cs-opt-text">
                    <span className="cs-opt-label">{o.label}</span>
                    {o.desc ? <span className="cs-opt-desc">{o.desc}</span> : null}
                  </span>
                  {selected && <CheckIcon />}
                </button>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}

// The main key of a combination, named by its physical position (US layout),
// or null for keys that cannot end a hotkey.
export function mainKeyFromCode(code) {
  if (code.startsWith('Key')) return code.slice(3).toLowerCase() || null;
  if (code.startsWith('Digit')) return code.slice(5) || null;
  if (/^F[0-9]{1,2}$/.test(code)) return code.toLowerCase();
  if (code === 'Space') return 'space';
  return null;
}

export function HotkeyField({ value, onCapture }) {
  const [capturing, setCapturing] = useState(false);

  // A hidden window ends the capture: the web view does not always take the focus from the
  // field when its window goes, so the field would still be capturing when it comes back.
  useEffect(() => {
    if (!capturing) return undefined;
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') setCapturing(false);
    };
    const onWindowBlur = () => setCapturing(false);
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('blur', onWindowBlur);
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('blur', onWindowBlur);
    };
  }, [capturing]);

  const onKeyDown = (e) => {
    if (!capturing) return;
    // No browser shortcut and no outer key handler may see the press.
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Escape') {
      setCapturing(false);
      return;
    }
    const parts = [];
    if (e.ctrlKey) parts.push('ctrl');
    if (e.altKey) parts.push('alt');
    if (e.shiftKey) parts.push('shift');
    const main = mainKeyFromCode(String(e.code ?? ''));
    if (main && parts.length > 0) {
      onCapture([...parts, main].join('+'));
      setCapturing(false);
    }
  };

  return (
    <button
      className={'hotkey-field' + (capturing ? ' capturing' : '')}
      onClick={() => setCapturing(true)}
      onBlur={() => setCapturing(false)}
      onKeyDown={onKeyDown}
    >
      {capturing ? (
        <span className="hk-hint">Pulsa la combinación… (Esc cancela)</span>
      ) : (
        <KeyCaps value={value} />
      )}
    </button>
  );
}
