import { useEffect, useRef, useState } from 'react';
import { invoke, subscribe } from './bridge.js';

// Longer texts stay longer: 35 ms per UTF-16 code unit over 3 s, at most 12 s.
export function hideDelay(text) {
  return Math.min(12000, 3000 + 35 * text.length);
}

const ignore = () => {};
const hideTooltip = () => invoke('hide_tooltip', {}).catch(ignore);

export default function TooltipView() {
  const [payload, setPayload] = useState(null);
  const tipRef = useRef(null);
  const hideTimer = useRef(null);

  useEffect(() => {
    const endTooltip = subscribe('nim-tooltip', (e) => setPayload(e.payload));
    return () => {
      endTooltip();
      clearTimeout(hideTimer.current);
      hideTimer.current = null;
    };
  }, []);

  // Every event is a new payload object, so this runs for each one, even
  // when its texts equal the previous ones.
  useEffect(() => {
    const tip = tipRef.current;
    if (payload === null || tip === null) return;
    invoke('resize_tooltip', { height: tip.offsetHeight + 4 }).catch(ignore);
    clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(hideTooltip, hideDelay(String(payload.text ?? '')));
  }, [payload]);

  if (payload === null) return null;
  const isError = payload.lang === 'error';
  return (
    <div ref={tipRef} className={'tip' + (isError ? ' tip-error' : '')} onClick={hideTooltip}>
      <div className="tip-lang">{isError ? 'Error' : String(payload.lang ?? '')}</div>
      <div className="tip-text">{String(payload.text ?? '')}</div>
    </div>
  );
}
