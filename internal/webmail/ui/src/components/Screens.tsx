// The screens over the mail that load on demand, in one piece.
export { OrganiseEditor } from './OrganiseEditor';
export { FiltersEditor } from './FiltersEditor';
export { ContactsView } from './ContactsView';
export { InsightsView } from './InsightsView';
export { FollowupsView } from './FollowupsView';
