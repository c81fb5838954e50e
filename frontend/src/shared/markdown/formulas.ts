// The formula typesetter with its style sheet (and, through it, its fonts): a chunk of its own,
// loaded by Markdown.tsx when the first text with a formula is drawn, so that pages without one
// never parse or keep it.
import "katex/dist/katex.min.css";
export { default as rehypeKatex } from "rehype-katex";
