import { davAddress } from '../contacts';
import { t } from '../i18n';

// The address to give a phone's address book.
export function DavNote({ mailbox }: { mailbox: string }) {
  return (
    <div class="dav-address">
      <p>{t('davHint')}</p>
      <p>
        <code>{davAddress(location.origin, mailbox)}</code>
      </p>
      <p class="muted">{t('davLogin', { who: mailbox })}</p>
    </div>
  );
}
