import { createRoot } from 'react-dom/client';
import App from './components/App.jsx';
import './index.css';

createRoot(document.getElementById('root')).render(<App />);
