// Shown until the page build exists: a bare page that names its window.
const root = document.getElementById('root');
const label = window.__nimbrel ? window.__nimbrel.label : '';
const title = document.createElement('h1');
title.textContent = label === 'tooltip' ? 'Nimbrel' : 'Nimbrel \u2014 ' + label;
root.appendChild(title);
root.dataset.label = label;
