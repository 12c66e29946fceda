// The assistant's fixed addresses and names, in one place.
export const ACCOUNT_PAGE = "https://tovik.app/account";
export const SUPPORT_ADDRESS = "support@tovik.app";
export const KEY_PREFIX = "tvk";
