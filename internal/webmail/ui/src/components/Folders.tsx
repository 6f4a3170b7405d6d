import { useState } from 'preact/hooks';
import type { Folder } from '../api';
import { t, type Key } from '../i18n';
import { Icon } from './Icons';

export function folderLabel(f: Folder): string {
  return f.special ? t(`folder_${f.special}` as Key) : f.name;
}

interface Props {
  folders: Folder[];
  current: string;
  onOpen(path: string): void;
  onCreate(name: string): Promise<void>;
  onRename(oldName: string, newName: string): Promise<void>;
  onDelete(name: string): Promise<void>;
}

export function Folders({ folders, current, onOpen, onCreate, onRename, onDelete }: Props) {
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState('');
  const [renaming, setRenaming] = useState<string | null>(null);
  const [menu, setMenu] = useState<string | null>(null);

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
                  onRename(f.path, name).then(() => setRenaming(null));
                }}
              >
                <input
                  aria-label={t('folderName')}
                  value={name}
                  onInput={(e) => setName(e.currentTarget.value)}
                  ref={(el) => el?.focus()}
                  onKeyDown={(e) => e.key === 'Escape' && setRenaming(null)}
                />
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
                    aria-label={`${folderLabel(f)}: ${t('rename')} / ${t('delete')}`}
                    aria-expanded={menu === f.path}
                    onClick={() => setMenu(menu === f.path ? null : f.path)}
                  >
                    <Icon name="more" />
                  </button>
                )}
                {menu === f.path && (
                  <div class="folder-menu" role="group" aria-label={folderLabel(f)}>
                    <button
                      type="button"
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
                        if (confirm(t('deleteFolderConfirm', { name: f.path }))) onDelete(f.path);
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
            onCreate(name).then(() => {
              setCreating(false);
              setName('');
            });
          }}
        >
          <input
            aria-label={t('folderName')}
            placeholder={t('folderName')}
            value={name}
            onInput={(e) => setName(e.currentTarget.value)}
            ref={(el) => el?.focus()}
            onKeyDown={(e) => e.key === 'Escape' && setCreating(false)}
          />
          <button type="submit">{t('create')}</button>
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
    </nav>
  );
}
