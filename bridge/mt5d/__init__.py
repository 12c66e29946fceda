"""The MetaTrader 5 bridge: one account's terminal behind a JSON-line socket on 127.0.0.1."""
