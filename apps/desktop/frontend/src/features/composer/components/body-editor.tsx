// The composer's rich-text body: six formats, links that do not open while
// editing, pasted and dropped images scaled and inlined, images resized by a
// handle or the arrow keys. Not loaded with the window: see
// ../lib/editor-module.
import Image from "@tiptap/extension-image";
import { createDocument } from "@tiptap/core";
import { Editor, EditorContent, NodeViewWrapper, ReactNodeViewRenderer, useEditorState, type NodeViewProps } from "@tiptap/react";
import StarterKit from "@tiptap/starter-kit";
import { EditorState, TextSelection } from "@tiptap/pm/state";
import { useQuery } from "@tanstack/react-query";
import { Bold, ImageOff, Italic, Link as LinkIcon, List, ListOrdered, Quote } from "lucide-react";
import { Popover } from "radix-ui";
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { cn } from "@/lib/cn";
import { remoteImageQuery } from "@/lib/queries";
import type { BodyChannel, BodyTarget } from "../lib/body-channel";
import { fetchedCopy, imageSource, inertHTML } from "../lib/remote-images";
import { swapSignature, type DocNode } from "../lib/signature";
import { imageToDataUri } from "../lib/images";
import { attachDrawnCaret, type DrawnCaret } from "../lib/drawn-caret";

export interface BodyEditorProps {
  // Where the body's text comes from and where changes made from outside
  // the editor wait until it exists.
  channel: BodyChannel;
  disabled: boolean;
  // The user allowed the remote images of the message this draft quotes.
  remoteImages: boolean;
  onChange(): void;
  // Files that are not images (pasted or dropped into the body).
  onFiles(files: File[]): void;
}

const swapMeta = "varloSignatureSwap";
const minImageWidth = 40;

const ResizableImage = Image.extend({
  addAttributes() {
    return {
      ...this.parent?.(),
      width: {
        default: null,
        parseHTML: (el: HTMLElement) => {
          const n = Number.parseInt(el.getAttribute("width") ?? el.style.width ?? "", 10);
          return Number.isFinite(n) && n > 0 ? n : null;
        },
        // The sender reads the width from both the attribute and the style.
        renderHTML: (attrs: Record<string, unknown>) =>
          typeof attrs.width === "number" ? { width: String(attrs.width), style: `width: ${attrs.width}px; height: auto;` } : {},
      },
    };
  },
  addNodeView() {
    return ReactNodeViewRenderer(ImageView);
  },
});

const RemoteImagesAllowed = createContext(false);

function ImageView({ node, updateAttributes, selected, editor }: NodeViewProps) {
  const img = useRef<HTMLImageElement>(null);
  const attrs = node.attrs as { src?: string; alt?: string; width?: number | null };
  const source = imageSource(attrs.src);
  const allowed = useContext(RemoteImagesAllowed);
  const remote = source.kind === "remote" ? source.url : "";
  const copy = useQuery({ ...remoteImageQuery(remote), enabled: allowed && remote !== "" });
  const shown = source.kind === "local" ? source.src : allowed ? fetchedCopy(copy.data) : null;
  const maxWidth = () => Math.max(minImageWidth, Math.floor(editor.isDestroyed ? 0 : editor.view.dom.clientWidth));
  const clamp = (w: number) => Math.round(Math.min(maxWidth(), Math.max(minImageWidth, w)));
  const current = () => attrs.width ?? img.current?.getBoundingClientRect().width ?? minImageWidth;
  const drag = (e: ReactPointerEvent<HTMLButtonElement>) => {
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = current();
    const target = e.currentTarget;
    target.setPointerCapture(e.pointerId);
    const move = (ev: PointerEvent) => updateAttributes({ width: clamp(startWidth + ev.clientX - startX) });
    const up = () => {
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
  };
  return (
    <NodeViewWrapper className="relative my-1 inline-block max-w-full" data-drag-handle>
      {shown ? (
        <img
          ref={img}
          src={shown}
          alt={attrs.alt ?? ""}
          width={attrs.width ?? undefined}
          style={attrs.width ? { width: `${attrs.width}px`, height: "auto" } : undefined}
          className={cn("block max-w-full", selected && "outline-2 outline-primary")}
        />
      ) : (
        <span
          role="img"
          aria-label={attrs.alt ? `Image not shown: ${attrs.alt}` : "Image not shown"}
          title={attrs.alt || undefined}
          className={cn(
            "inline-flex max-w-full items-center gap-1.5 rounded-md border border-dashed px-2 py-1 text-xs text-muted-foreground",
            selected && "outline-2 outline-primary",
          )}
        >
          <ImageOff className="size-3.5 shrink-0" aria-hidden />
          <span className="truncate">{attrs.alt || "Image not shown"}</span>
        </span>
      )}
      {shown && selected && editor.isEditable ? (
        <button
          type="button"
          aria-label="Resize image"
          className="absolute -right-1.5 -bottom-1.5 size-3.5 cursor-nwse-resize rounded-full border-2 border-background bg-primary outline-none focus-visible:ring-2 focus-visible:ring-ring"
          onPointerDown={drag}
          onKeyDown={(e) => {
            const step = e.key === "ArrowRight" || e.key === "ArrowUp" ? 10 : e.key === "ArrowLeft" || e.key === "ArrowDown" ? -10 : 0;
            if (!step) return;
            e.preventDefault();
            updateAttributes({ width: clamp(current() + step) });
          }}
        />
      ) : null}
    </NodeViewWrapper>
  );
}

async function insertImages(editor: Editor, files: File[], at?: number) {
  for (const file of files) {
    try {
      const src = await imageToDataUri(file);
      const chain = editor.chain();
      if (at !== undefined) chain.insertContentAt(at, { type: "image", attrs: { src } });
      else chain.focus().insertContent({ type: "image", attrs: { src } });
      chain.run();
    } catch (failure) {
      console.error("Failed to insert pasted/dropped image", failure);
    }
  }
}

const isImage = (f: File) => f.type.startsWith("image/");

// Who an editor's handlers answer to: the composer holding it, if any.
interface Owner {
  changed(): void;
  files(files: File[]): void;
}
interface Made {
  editor: Editor;
  owner: { current: Owner | null };
}

function makeEditor(html: string, editable: boolean): Made {
  const owner: Made["owner"] = { current: null };
  const editor: Editor = new Editor({
    extensions: [
      StarterKit.configure({
        heading: false,
        code: false,
        codeBlock: false,
        horizontalRule: false,
        strike: false,
        underline: false,
        link: { openOnClick: false, autolink: true, defaultProtocol: "https" },
      }),
      ResizableImage.configure({ inline: false, allowBase64: true }),
    ],
    content: html,
    editable,
    editorProps: {
      attributes: {
        class: "composer-body min-h-full px-4 py-3 text-sm leading-relaxed outline-none",
        "aria-label": "Message body",
        role: "textbox",
        "aria-multiline": "true",
      },
      handlePaste: (_view, event) => {
        const files = [...(event.clipboardData?.files ?? [])];
        if (files.length === 0) return false;
        void insertImages(editor, files.filter(isImage));
        const others = files.filter((f) => !isImage(f));
        if (others.length) owner.current?.files(others);
        return true;
      },
      handleDrop: (view, event) => {
        const files = [...((event as DragEvent).dataTransfer?.files ?? [])];
        if (files.length === 0) return false;
        event.preventDefault();
        const pos = view.posAtCoords({ left: (event as DragEvent).clientX, top: (event as DragEvent).clientY })?.pos;
        void insertImages(editor, files.filter(isImage), pos);
        const others = files.filter((f) => !isImage(f));
        if (others.length) owner.current?.files(others);
        return true;
      },
    },
    // An edit is a transaction that changed the body itself. One that did
    // not (the focus given on opening) can still bring a change a plugin
    // appended to tidy the loaded body, such as the empty paragraph after
    // a quote; that is nobody's edit, and a reply opened and closed
    // without one must leave nothing behind.
    onUpdate: ({ transaction }) => {
      if (transaction.docChanged && !transaction.getMeta(swapMeta)) owner.current?.changed();
    },
  });
  return { editor, owner };
}

// Making an editor (its schema, commands, plugins and view) is most of a
// composer's start, so one is made while the page is idle and the next
// composer takes it, with the body it opens on.
let spare: Made | null = null;
const spareDelayMs = 300;

// The first body an editor parses and draws costs several times what later
// ones do (the engine's code is still cold), and the first reply's body was
// the first. So the spare first opens a quote of this shape, on no key's
// path.
const rehearsal =
  '<p></p><p>On Monday, Ann wrote:</p><blockquote><p>Hi <strong>all</strong>, see <a href="https://example.test/a">the notes</a>.</p>' +
  "<ul><li><p>one</p></li></ul><ol><li><p><em>two</em></p></li></ol><blockquote><p>older<br>text</p></blockquote></blockquote>";

export function prepareSpareEditor() {
  if (spare) return;
  spare = makeEditor("", true);
  openBody(spare.editor, rehearsal);
  openBody(spare.editor, "");
}

// A new state, not an edit: the previous body's history, selection and
// marks do not come along, and no update is heard.
function openBody(editor: Editor, html: string) {
  const doc = createDocument(html, editor.schema, editor.options.parseOptions);
  editor.view.updateState(EditorState.create({ doc, plugins: editor.state.plugins }));
}

function takeEditor(html: string, editable: boolean): Made {
  const taken = spare;
  spare = null;
  if (!taken || taken.editor.isDestroyed) return makeEditor(html, editable);
  const { editor } = taken;
  openBody(editor, html);
  if (!editable) editor.setEditable(false, false);
  return taken;
}

// The editor is this component's own: made once its element is in the page
// and destroyed when it leaves, never in between, so everything below that
// receives it can use its view.
export default function BodyEditor({ channel, disabled, remoteImages, onChange, onFiles }: BodyEditorProps) {
  const changeRef = useRef(onChange);
  changeRef.current = onChange;
  const filesRef = useRef(onFiles);
  filesRef.current = onFiles;
  const disabledRef = useRef(disabled);
  disabledRef.current = disabled;
  const [editor, setEditor] = useState<Editor | null>(null);

  // Attached once the editor's element is in the page (EditorContent mounts
  // in the same commit, before this runs), so queued changes land in a live
  // view. Declared before the effect that makes the editor, so on the way
  // out the body's text is read before the editor is destroyed.
  useLayoutEffect(() => {
    if (!editor) return;
    const target: BodyTarget = {
      html: () => inertHTML(editor.schema, editor.state.doc.content),
      // Not the editor's own focus command: in WebKit (a Safari user agent)
      // it focuses the element before dispatching the selection it built,
      // the focus dispatches a selection of its own in between, and the
      // built one no longer applies ("Applying a mismatched transaction").
      // Focus first, then build the selection on the state that follows.
      focusStart: () => {
        editor.view.focus();
        const { state } = editor.view;
        editor.view.dispatch(state.tr.setSelection(TextSelection.atStart(state.doc)).scrollIntoView());
      },
      swapSignature: (before, after) => {
        const next = swapSignature(editor.getJSON() as DocNode, before, after);
        if (!next) return false;
        const doc = editor.schema.nodeFromJSON(next);
        // Built from the state it is dispatched on, in the same call.
        const tr = editor.state.tr.replaceWith(0, editor.state.doc.content.size, doc.content);
        tr.setMeta("addToHistory", false).setMeta(swapMeta, true);
        editor.view.dispatch(tr);
        return true;
      },
    };
    channel.attach(target);
    return () => channel.detach(target);
  }, [channel, editor]);

  useLayoutEffect(() => {
    const { editor: made, owner } = takeEditor(channel.html(), !disabledRef.current);
    owner.current = { changed: () => changeRef.current(), files: (files) => filesRef.current(files) };
    setEditor(made);
    return () => {
      owner.current = null;
      setEditor(null);
      made.destroy();
      window.setTimeout(prepareSpareEditor, spareDelayMs);
    };
  }, [channel]);

  useEffect(() => {
    if (editor && editor.isEditable === disabled) editor.setEditable(!disabled, false);
  }, [disabled, editor]);

  if (!editor) return <div className="flex min-h-0 flex-1 flex-col" />;
  return (
    <RemoteImagesAllowed value={remoteImages}>
      <div className="flex min-h-0 flex-1 flex-col">
        <Toolbar editor={editor} disabled={disabled} />
        <div className="relative min-h-0 flex-1 cursor-text overflow-y-auto" onClick={() => editor.commands.focus()}>
          <EditorContent editor={editor} className="h-full" />
          <Caret editor={editor} disabled={disabled} />
        </div>
      </div>
    </RemoteImagesAllowed>
  );
}

// Beside the editor's element in the scrolling box, not inside it: the editor
// owns every node below its root.
function Caret({ editor, disabled }: { editor: Editor; disabled: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const drawn = useRef<DrawnCaret | null>(null);
  useEffect(() => {
    const caret = ref.current;
    if (!caret?.parentElement) return;
    const handle = attachDrawnCaret(() => editor.view, caret, caret.parentElement);
    drawn.current = handle;
    editor.on("transaction", handle.moved);
    return () => {
      editor.off("transaction", handle.moved);
      handle.destroy();
      drawn.current = null;
    };
  }, [editor]);
  useEffect(() => drawn.current?.moved(), [disabled]);
  return <div ref={ref} aria-hidden className="composer-caret" />;
}

function Toolbar({ editor, disabled }: { editor: Editor; disabled: boolean }) {
  const active = useEditorState({
    editor,
    selector: ({ editor: e }) => ({
      bold: e.isActive("bold"),
      italic: e.isActive("italic"),
      bullet: e.isActive("bulletList"),
      ordered: e.isActive("orderedList"),
      link: e.isActive("link"),
      quote: e.isActive("blockquote"),
    }),
  });
  const chain = () => editor.chain().focus();
  return (
    <div role="toolbar" aria-label="Formatting" className="flex items-center gap-0.5 border-b px-3 py-1">
      <Toggle label="Bold" pressed={active.bold} disabled={disabled} onClick={() => chain().toggleBold().run()}>
        <Bold className="size-4" />
      </Toggle>
      <Toggle label="Italic" pressed={active.italic} disabled={disabled} onClick={() => chain().toggleItalic().run()}>
        <Italic className="size-4" />
      </Toggle>
      <Toggle label="Bullet list" pressed={active.bullet} disabled={disabled} onClick={() => chain().toggleBulletList().run()}>
        <List className="size-4" />
      </Toggle>
      <Toggle label="Numbered list" pressed={active.ordered} disabled={disabled} onClick={() => chain().toggleOrderedList().run()}>
        <ListOrdered className="size-4" />
      </Toggle>
      <LinkControl editor={editor} pressed={active.link} disabled={disabled} />
      <Toggle label="Quote" pressed={active.quote} disabled={disabled} onClick={() => chain().toggleBlockquote().run()}>
        <Quote className="size-4" />
      </Toggle>
    </div>
  );
}

function Toggle({
  label,
  pressed,
  disabled,
  onClick,
  children,
}: {
  label: string;
  pressed: boolean;
  disabled: boolean;
  onClick?: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      aria-pressed={pressed}
      disabled={disabled}
      onMouseDown={(e) => e.preventDefault()}
      onClick={onClick}
      className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50 aria-pressed:bg-accent aria-pressed:text-foreground"
    >
      {children}
    </button>
  );
}

function LinkControl({ editor, pressed, disabled }: { editor: Editor; pressed: boolean; disabled: boolean }) {
  const [open, setOpen] = useState(false);
  const [url, setUrl] = useState("");
  const apply = (href: string) => {
    const chain = editor.chain().focus().extendMarkRange("link");
    if (href.trim() === "") chain.unsetLink().run();
    else chain.setLink({ href: href.trim() }).run();
    setOpen(false);
  };
  return (
    <Popover.Root
      open={open}
      onOpenChange={(next) => {
        if (next) setUrl((editor.getAttributes("link").href as string | undefined) ?? "");
        setOpen(next);
      }}
    >
      <Popover.Trigger asChild>
        <button
          type="button"
          aria-label="Link"
          title="Link"
          aria-pressed={pressed}
          disabled={disabled}
          onMouseDown={(e) => e.preventDefault()}
          className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50 aria-pressed:bg-accent aria-pressed:text-foreground"
        >
          <LinkIcon className="size-4" />
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content sideOffset={4} align="start" className="z-[60] w-72 rounded-lg border bg-popover p-3 text-popover-foreground shadow-md">
          <form
            className="flex flex-col gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              apply(url);
            }}
          >
            <label className="text-xs font-medium" htmlFor="composer-link-url">
              Link URL
            </label>
            <input
              id="composer-link-url"
              autoFocus
              value={url}
              onChange={(e) => setUrl(e.target.value)}
              placeholder="https://example.com"
              className="h-8 rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring"
            />
            <div className="flex justify-end gap-2">
              {pressed ? (
                <button type="button" className="h-7 rounded-md border px-2 text-xs hover:bg-accent" onClick={() => apply("")}>
                  Remove
                </button>
              ) : null}
              <button type="submit" className="h-7 rounded-md bg-primary px-2 text-xs text-primary-foreground hover:bg-primary/90">
                Apply
              </button>
            </div>
          </form>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
