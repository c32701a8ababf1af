import { memo, useEffect, useRef, useState } from 'react';
import { invoke } from '../shell/api.js';
import { errorText } from '../lib/format.js';
import MessageMarkdown from './MessageMarkdown.jsx';

const THINKING = 'Thinking...';
const GREETING = { id: 1, text: 'Hello! How can I help you with your files today?', sender: 'ai' };

function ThinkingDots() {
  return (
    <div className="thinking-dots">
      <span />
      <span />
      <span />
    </div>
  );
}

// One message, rendered once: its text never changes, so typing (which renders the panel
// on every keystroke) costs the same however long the conversation is. A long message
// rendered again through Markdown on each keystroke made the question box crawl.
const Message = memo(function Message({ text, sender }) {
  return (
    <div className={`chat-bubble-wrapper ${sender}`}>
      <div className="chat-bubble">{text === THINKING ? <ThinkingDots /> : <MessageMarkdown text={text} />}</div>
    </div>
  );
});

export default function ChatPanel() {
  const [messages, setMessages] = useState([GREETING]);
  const [input, setInput] = useState('');
  // Ids come from a counter, never from the clock: two questions sent in the same
  // millisecond must not share the id by which their answers find their bubbles.
  const nextId = useRef(2);
  const listRef = useRef(null);
  const areaRef = useRef(null);

  useEffect(() => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  }, [messages]);

  useEffect(() => {
    const area = areaRef.current;
    if (!area) return;
    area.style.height = 'auto';
    area.style.height = `${area.scrollHeight}px`;
  }, [input]);

  // Puts the answer in place of its own question's pending bubble, wherever it now stands.
  const settle = (pendingId, text) => {
    const id = nextId.current++;
    setMessages((ms) => ms.map((m) => (m.id === pendingId && m.pending ? { id, text, sender: 'ai' } : m)));
  };

  const send = async () => {
    const query = input.trim();
    if (!query) return;
    const questionId = nextId.current++;
    const pendingId = nextId.current++;
    setMessages((ms) => [
      ...ms,
      { id: questionId, text: query, sender: 'user' },
      { id: pendingId, text: THINKING, sender: 'ai', pending: true },
    ]);
    setInput('');
    try {
      const answer = await invoke('answer_query_with_context', {
        query,
        topK: 15,
        temperature: 0.7,
        maxTokens: 2048,
      });
      settle(pendingId, typeof answer === 'string' ? answer : String(answer ?? ''));
    } catch (err) {
      console.error('Error processing query:', err);
      settle(pendingId, `Sorry, I encountered an error. ${errorText(err)}`);
    }
  };

  // A link in an answer never replaces the page (that would drop the conversation): web and
  // mail addresses open in the user's own programs, in-message anchors (footnotes) scroll,
  // anything else does nothing.
  const onLinkClick = (e) => {
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link) return;
    const href = link.getAttribute('href');
    if (href.startsWith('#')) return;
    e.preventDefault();
    if (/^(https?:\/\/|mailto:)/i.test(href)) {
      invoke('plugin:opener|open_url', { url: href }).catch((err) => console.error(err));
    }
  };

  const onKeyDown = (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      send();
    }
  };

  return (
    <div className="app-chat-area">
      <div className="chat-window" ref={listRef} onClick={onLinkClick}>
        {messages.map((m) => (
          <Message key={m.id} text={m.text} sender={m.sender} />
        ))}
      </div>
      <div className="chat-input-wrapper">
        <textarea
          ref={areaRef}
          className="chat-input-area"
          rows={1}
          placeholder="Ask about your files..."
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={onKeyDown}
        />
        <button type="button" className="send-button" title="Send" onClick={send}>
          <svg
            xmlns="http://www.w3.org/2000/svg"
            width="24"
            height="24"
            viewBox="0 0 24 24"
            fill="none"
            stroke="currentColor"
            strokeWidth="2"
            strokeLinecap="round"
            strokeLinejoin="round"
          >
            <path d="M5 12h14" />
            <path d="m12 5 7 7-7 7" />
          </svg>
        </button>
      </div>
    </div>
  );
}
