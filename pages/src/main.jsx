import { startPage } from './start.jsx';

startPage();
