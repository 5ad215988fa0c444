// Download details dialog (`downloads`): transfer figures and activity charts.
// The dialog's markup is in index.html; its renderer is added with the page controller.
