import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { label as windowLabel } from './bridge.js';
import { installPageGuards } from './guards.js';
import PopoverView from './PopoverView.jsx';
import TooltipView from './TooltipView.jsx';
import { trackWindowVisibility } from './visibility.js';
import './styles.css';

export function startPage() {
  installPageGuards();
  trackWindowVisibility();
  const label = windowLabel();
  const root = createRoot(document.getElementById('root'));
  root.render(<StrictMode>{label === 'tooltip' ? <TooltipView /> : <PopoverView />}</StrictMode>);
  return root;
}
