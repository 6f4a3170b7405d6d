import { afterEach, describe, expect, it, vi } from 'vitest';
import { t } from '../i18n';
import { fail, fakeServer, folder, header, mailStore } from '../testing/fakeServer';
import type { MailState } from './mailStore';
import { createFolders } from './useFolders';
import { createUndo } from './useUndo';

function setup(over: Partial<MailState> = {}) {
  let inboxUnread = 3;
  const server = fakeServer({
    'GET /api/folders': () => ({ folders: [folder('INBOX', { special: 'inbox', unread: inboxUnread })] }),
    'POST /api/folder/rename': () => ({ ok: true }),
    'POST /api/folder/delete': () => ({ ok: true }),
  });
  vi.stubGlobal('fetch', server.fetch);
  const store = mailStore(over);
  const folders = createFolders(store, createUndo(store));
  const inbox = () => store.get().folders[0].unread;
  return { server, store, folders, inbox, setUnread: (n: number) => (inboxUnread = n) };
}

afterEach(() => vi.unstubAllGlobals());

describe('new mail', () => {
  it('is announced only for counts from the server, never for the first', async () => {
    const { folders, inbox, setUnread } = setup();
    await folders.load();
    expect(folders.newMail(inbox())).toBe(0);

    setUnread(5);
    await folders.load();
    expect(folders.newMail(inbox())).toBe(2);

    // Marking a message unread here raises the count, and is no new mail.
    folders.bumpUnread('INBOX', 1);
    expect(inbox()).toBe(6);
    expect(folders.newMail(inbox())).toBe(0);

    // The server's next count is measured from the count shown.
    setUnread(7);
    await folders.load();
    expect(folders.newMail(inbox())).toBe(1);
  });

  it('unread counts never go below zero', () => {
    const { store, folders } = setup({ folders: [folder('INBOX', { unread: 1 })] });
    folders.bumpUnread('INBOX', -2);
    expect(store.get().folders[0].unread).toBe(0);
  });
});

describe('opening and changing folders', () => {
  const showing = { folder: 'Work/2024', page: 3, list: [header(1)], selected: { folder: 'Work/2024', uid: 1 }, searchText: 'x', search: { q: 'x', scope: 'folder' as const } };

  it('opening a folder shows its first page and ends the search', () => {
    const { store, folders } = setup(showing);
    const reloads = store.get().reloads;
    folders.open('Archive');
    expect(store.get()).toMatchObject({ folder: 'Archive', page: 0, list: [], selected: null, search: null, searchText: '', reloads: reloads + 1 });
  });

  it.each<[string, (f: ReturnType<typeof createFolders>) => Promise<void>, string, string[]]>([
    ['renaming the open folder\'s parent follows it', (f) => f.rename('Work', 'Jobs'), 'Jobs/2024', ['POST /api/folder/rename', 'GET /api/folders']],
    ['renaming the open folder follows it', (f) => f.rename('Work/2024', 'Work/Y2024'), 'Work/Y2024', ['POST /api/folder/rename', 'GET /api/folders']],
    ['renaming a sibling leaves it', (f) => f.rename('Work/2023', 'Work/Old'), 'Work/2024', ['POST /api/folder/rename', 'GET /api/folders']],
    ['deleting the open folder\'s parent opens the inbox', (f) => f.remove('Work'), 'INBOX', ['POST /api/folder/delete', 'GET /api/folders']],
    ['deleting a folder with a like name leaves it', (f) => f.remove('Wor'), 'Work/2024', ['POST /api/folder/delete', 'GET /api/folders']],
  ])('%s', async (_, change, shown, requests) => {
    const { server, store, folders } = setup({ ...showing, folders: [folder('Work'), folder('Work/2024'), folder('Work/2023'), folder('Wor')] });
    await change(folders);
    expect(store.get().folder).toBe(shown);
    expect(server.seen()).toEqual(requests);
    expect(store.get().toast?.error).toBeUndefined();
  });

  it('a refusal is shown and passed on to the dialog', async () => {
    const { server, store, folders } = setup(showing);
    server.routes['POST /api/folder/rename'] = () => fail(400, 'a folder of that name exists');
    await expect(folders.rename('Work/2024', 'Work/2023')).rejects.toThrow('a folder of that name exists');
    expect(store.get().toast).toEqual({ text: 'a folder of that name exists', error: true });
    expect(store.get().folder).toBe('Work/2024');
  });

  it('names a folder by its role', () => {
    const { folders } = setup({ folders: [folder('Archiv', { special: 'archive' }), folder('Projects')] });
    expect(folders.byRole('archive')?.path).toBe('Archiv');
    expect(folders.labelOf('Archiv')).toBe(t('folder_archive'));
    expect(folders.labelOf('Projects')).toBe('Projects');
    expect(folders.labelOf('Unknown/Path')).toBe('Unknown/Path');
  });
});
