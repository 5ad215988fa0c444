// QR encoder of the pairing link (global QvQr), added with the streaming view.
