import Markdown from 'react-markdown';
import remarkGfm from 'remark-gfm';

// CommonMark with the GitHub extensions. Raw HTML stays text (no raw-HTML plugin), and the
// default address filter keeps only relative addresses and http, https, irc, ircs, mailto
// and xmpp ones: an answer built from the user's files must not carry script links.
const plugins = [remarkGfm];

export default function MessageMarkdown({ text }) {
  return <Markdown remarkPlugins={plugins}>{text}</Markdown>;
}
