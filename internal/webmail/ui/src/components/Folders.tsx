import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import type { Folder } from '../api';
import { t, type Key } from '../i18n';
import { renamedPath } from '../mailutil';
import { Dialog } from './Dialog';
import { Icon } from './Icons';

export function folderLabel(f: Folder): string {
  return f.special ? t(`folder_${f.special}` as Key) : f.name;
}

// A stable ref callback: called when the element appears, not on every render.
const focusOnMount = (el: HTMLElement | null) => {
  el?.focus();
};

interface Props {
  folders: Folder[];
  current: string;
  onOpen(path: string): void;
  // Each rejects when the server refused; the caller has said why.
  onCreate(name: string): Promise<void>;
  onRename(oldPath: string, newPath: string): Promise<void>;
  onDelete(path: string): Promise<void>;
  // More of the sidebar below the folders (labels, views).
  children?: ComponentChildren;
}

export function Folders({ folders, current, onOpen, onCreate, onRename, onDelete, children }: Props) {
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState('');
  const [renaming, setRenaming] = useState<string | null>(null);
  const [menu, setMenu] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<Folder | null>(null);
  const [busy, setBusy] = useState(false);

  // Runs a folder change once at a time; the form stays open on failure.
  const run = (work: Promise<void>, done: () => void) => {
    setBusy(true);
    work.then(done, () => {}).finally(() => setBusy(false));
  };

  const focusFolder = (path: string) =>
    setTimeout(() => document.querySelector<HTMLElement>(`.folders button.folder[data-folder="${CSS.escape(path)}"]`)?.focus());

  return (
    <nav class="folders" aria-label={t('folders')}>
      <ul>
        {folders.map((f) => (
          <li key={f.path} class={f.path === current ? 'current' : ''}>
            {renaming === f.path ? (
              <form
                class="inline-form"
                onSubmit={(e) => {
                  e.preventDefault();
                  if (busy || !name.trim()) return;
                  const to = renamedPath(f, name);
                  if (to === f.path) {
                    setRenaming(null);
                    return;
                  }
                  run(onRename(f.path, to), () => {
                    setRenaming(null);
                    focusFolder(to);
                  });
                }}
              >
                <input
                  aria-label={t('renameFolder', { name: folderLabel(f) })}
                  value={name}
                  onInput={(e) => setName(e.currentTarget.value)}
                  ref={focusOnMount}
                  onKeyDown={(e) => {
                    if (e.key === 'Escape') {
                      e.stopPropagation();
                      setRenaming(null);
                      focusFolder(f.path);
                    }
                  }}
                />
                <button type="submit" disabled={busy}>
                  {t('rename')}
                </button>
              </form>
            ) : (
              <>
                <button
                  type="button"
                  class="folder"
                  style={{ paddingLeft: `${10 + f.depth * 14}px` }}
                  aria-current={f.path === current ? 'page' : undefined}
                  onClick={() => onOpen(f.path)}
                  data-folder={f.path}
                >
                  <Icon name={f.special || 'folder'} />
                  <span class="folder-name">{folderLabel(f)}</span>
                  {f.unread > 0 && (
                    <span class="count" aria-label={t('unreadCount', { n: f.unread })}>
                      {f.unread}
                    </span>
                  )}
                </button>
                {!f.special && (
                  <button
                    type="button"
                    class="icon-btn folder-more"
                    aria-label={t('folderActions', { name: folderLabel(f) })}
                    title={t('folderActions', { name: folderLabel(f) })}
                    aria-expanded={menu === f.path}
                    onClick={() => setMenu(menu === f.path ? null : f.path)}
                  >
                    <Icon name="more" />
                  </button>
                )}
                {menu === f.path && (
                  <div
                    class="folder-menu"
                    role="group"
                    aria-label={t('folderActions', { name: folderLabel(f) })}
                    onKeyDown={(e) => {
                      if (e.key === 'Escape') {
                        e.stopPropagation();
                        setMenu(null);
                        focusFolder(f.path);
                      }
                    }}
                  >
                    <button
                      type="button"
                      ref={focusOnMount}
                      onClick={() => {
                        setMenu(null);
                        setName(f.name);
                        setRenaming(f.path);
                      }}
                    >
                      {t('rename')}
                    </button>
                    <button
                      type="button"
                      class="danger"
                      onClick={() => {
                        setMenu(null);
                        setDeleting(f);
                      }}
                    >
                      {t('delete')}
                    </button>
                  </div>
                )}
              </>
            )}
          </li>
        ))}
      </ul>
      {creating ? (
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (busy || !name.trim()) return;
            const made = name.trim();
            run(onCreate(made), () => {
              setCreating(false);
              setName('');
              focusFolder(made);
            });
          }}
        >
          <input
            aria-label={t('folderName')}
            placeholder={t('folderName')}
            value={name}
            onInput={(e) => setName(e.currentTarget.value)}
            ref={focusOnMount}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.stopPropagation();
                setCreating(false);
              }
            }}
          />
          <button type="submit" disabled={busy}>
            {t('create')}
          </button>
        </form>
      ) : (
        <button
          type="button"
          class="new-folder"
          onClick={() => {
            setName('');
            setCreating(true);
          }}
        >
          <Icon name="plus" /> {t('newFolder')}
        </button>
      )}
      {deleting && (
        <Dialog title={t('delete')} onClose={() => setDeleting(null)}>
          <p>{t('deleteFolderConfirm', { name: deleting.path })}</p>
          <div class="row">
            <button type="button" onClick={() => setDeleting(null)}>
              {t('cancel')}
            </button>
            <button
              type="button"
              class="primary danger"
              disabled={busy}
              onClick={() => {
                const f = deleting;
                run(onDelete(f.path), () => setDeleting(null));
              }}
            >
              {t('delete')}
            </button>
          </div>
        </Dialog>
      )}
      {children}
    </nav>
  );
}
